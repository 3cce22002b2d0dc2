#pragma once
// One FTP reply as the command handlers produce it, and the reply codes.

#include <string>

// Every reply code the server sends; an FTP client acts on the number, so
// each one keeps its meaning here.
enum eFtpReplyCode {
    FTP_ABOUT_TO_OPEN_DATA = 150,  // a transfer starts on the data connection
    FTP_COMMAND_OK = 200,  // done
    FTP_SYSTEM_STATUS = 211,  // the feature list (multi-line)
    FTP_FILE_STATUS = 213,  // a file's size
    FTP_SYSTEM_NAME = 215,  // the system type
    FTP_SERVICE_READY = 220,  // greeting
    FTP_CLOSING_CONTROL = 221,  // the session ends (QUIT)
    FTP_TRANSFER_COMPLETE = 226,  // a transfer completed, data connection closed
    FTP_ENTERING_PASSIVE = 227,  // passive mode, with the address to connect to
    FTP_LOGGED_IN = 230,  // login accepted
    FTP_FILE_ACTION_DONE = 250,  // a file or directory action completed
    FTP_PATH_CREATED = 257,  // a directory path (PWD, MKD)
    FTP_NEED_PASSWORD = 331,  // user name accepted, password next
    FTP_PENDING_FURTHER_INFO = 350,  // rename source accepted, target next
    FTP_SERVICE_UNAVAILABLE = 421,  // passive mode could not be entered
    FTP_CANNOT_OPEN_DATA = 425,  // the data connection could not be opened
    FTP_TRANSFER_ABORTED = 426,  // a transfer was aborted
    FTP_FILE_BUSY = 450,  // the file or path cannot be used now
    FTP_LOCAL_ERROR = 451,  // a local error stopped the action
    FTP_NO_STORAGE = 452,  // the file could not be written
    FTP_UNRECOGNIZED = 500,  // unrecognized or unsupported command, or a line too long
    FTP_BAD_ARGUMENTS = 501,  // missing or wrong arguments
    FTP_NOT_IMPLEMENTED = 502,  // command not implemented
    FTP_BAD_SEQUENCE = 503,  // bad sequence of commands
    FTP_BAD_PARAMETER = 504,  // parameter not supported
    FTP_NOT_LOGGED_IN = 530,  // not logged in, or login refused
    FTP_FILE_UNAVAILABLE = 550,  // file unavailable or permission denied
    FTP_NAME_NOT_ALLOWED = 553,  // file name not allowed
};

struct FtpReply {
    int code = 0;
    std::string text;

    FtpReply() = default;
    FtpReply(int c, const std::string& t) : code(c), text(t) {}

    // Wire form: code, blank, text, CR LF.
    std::string toText() const { return std::to_string(code) + " " + text + "\r\n"; }
};
