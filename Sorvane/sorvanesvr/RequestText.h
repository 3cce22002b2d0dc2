#pragma once
// Clean-up and checks of request texts from the page or the launch command.

#include <string>

// URL-decodes the text and unwraps a request sent as a quoted, escaped JSON
// string: a quote before "{" and after "}" goes, every backslash goes, and
// "}/\"" becomes "}".
void NormalizeRequestText(std::string& text);

// True when the normalised text mentions "authKey" or "webcontrolAuth"
// (exact case, anywhere).
bool IsAuthRequest(const std::string& text);

// The text with the values of the password keys ("pempwd", "proxyPwd", any
// letter case) emptied; the keys stay. Works on normalised text, so a
// URL-encoded or quoted request is covered too.
std::string HidePasswords(const std::string& normalisedText);
