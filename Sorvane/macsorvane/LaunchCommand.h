#pragma once
// What start-up reads from the launch command (the first argument).

#include <string>

class LaunchCommand {
public:
    // The installer's command; the blank after the comma is part of it.
    static const char* const kDefaultCommand;
    // Commands of 1 to this many bytes end the process.
    static const std::size_t kMaxTooShort = 19;

    // The text after the first "//" when that is not at the start (a
    // URL-scheme prefix goes), else the text unchanged.
    static std::string stripScheme(const std::string& argument);
    // Lower-cased byte by byte (ASCII only) and trimmed of ASCII white space.
    static std::string lowerTrim(const std::string& text);
    static bool isDefault(const std::string& command);

    // The "listenport"/"isssl" override: port 0 when there is none.
    struct ListenOverride {
        int port = 0;
        bool tls = false;
    };
    static ListenOverride listenOverride(const std::string& command);
};
