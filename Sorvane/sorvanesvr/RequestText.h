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

// The JSON text with the values of the password keys ("pempwd", "proxyPwd",
// any letter case) emptied; the keys stay. A value is a whole JSON string,
// escapes included, also inside a request wrapped as an escaped string.
std::string HidePasswords(const std::string& text);

// A received request text as logs and standard error may show it: normalised
// like NormalizeRequestText, with the password values emptied before the
// unwrapping removes the escapes that tell where a value ends.
std::string ShownRequestText(const std::string& received);
