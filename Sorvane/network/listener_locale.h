#pragma once
// The process's global locale that the loopback listeners install: the
// user's environment locale with the classic number punctuation, so numbers
// written as text (port numbers among them) never carry digit grouping.

// Installs it once per process; later calls do nothing. When the
// environment names a locale that cannot be made (an invalid LANG), the
// classic locale is installed instead. Safe to call from several threads.
void installListenerLocale();
