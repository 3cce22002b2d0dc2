// The command handlers: login, directories, files and renames.
#include "FtpSession.h"

#include "FtpFileSystem.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <cassert>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <locale>
#include <sstream>

// The global-scope qualifier is needed: an unqualified call would find this one-argument member
// first and not compile. The result is a path as the client sees it, which is what replies and
// m_workingDirectory use. File operations take toLocalPath instead.
std::string FtpSession::resolveFtpPath(const std::string& path) const {
    return ::resolveFtpPath(m_workingDirectory, path);
}

// Turns a client path into a path on this machine's disk, under the root of the logged-in user. It
// dereferences logged_in_user_, so each handler tests loggedIn() before it calls this; the assert
// catches a forgotten test only in builds without NDEBUG.
std::string FtpSession::toLocalPath(const std::string& path) const {
    assert(logged_in_user_ && "toLocalPath needs a login");
    return localFtpPath(logged_in_user_->localRoot(), m_workingDirectory, path);
}

// Wraps a path in quotes for a 257 reply and doubles each quote inside it, so that a client can
// tell where the path ends. The name a"b becomes "a""b".
std::string FtpSession::quoteFtpPath(const std::string& path) {
    std::string quoted = "\"";
    for (char c : path) {
        quoted += c;
        if (c == '"') {
            quoted += '"';
        }
    }
    return quoted + "\"";
}

void FtpSession::handleFtpCommandUSER(const std::string& param) {
    logged_in_user_.reset();
    m_userName = param;
    m_workingDirectory = "/";
    if (param.empty()) {
        sendReply(FTP_BAD_ARGUMENTS, "Please provide username");
    } else {
        sendReply(FTP_NEED_PASSWORD, "Please enter password");
    }
}

void FtpSession::handleFtpCommandPASS(const std::string& param) {
    if (m_lastCommand != "USER") {
        sendReply(FTP_BAD_SEQUENCE, "Please specify username first");
        return;
    }
    auto user = m_users->findUser(m_userName, param);
    if (!user) {
        sendReply(FTP_NOT_LOGGED_IN, "Failed to log in");
        return;
    }
    logged_in_user_ = user;
    sendReply(FTP_LOGGED_IN, "Login successful, " + user->localRoot());
}

void FtpSession::handleFtpCommandACCT(const std::string&) {
    sendReply(FTP_UNRECOGNIZED, "Unsupported command");
}

FtpReply FtpSession::changeWorkingDirectory(const std::string& path) {
    if (!loggedIn()) {
        return FtpReply(FTP_NOT_LOGGED_IN, "Not logged in");
    }
    if (!allowed(FtpAccessDirList)) {
        return FtpReply(FTP_FILE_UNAVAILABLE, "Permission denied");
    }
    if (path.empty()) {
        return FtpReply(FTP_BAD_ARGUMENTS, "No path given");
    }
    std::string directory = resolveFtpPath(path);
    FtpFileStat status(toLocalPath(directory));
    if (!status.exists()) {
        return FtpReply(FTP_FILE_UNAVAILABLE, "Failed ot change directory: The given resource does not exist or permission denied.");
    }
    if (status.kind() != FtpFileKindDirectory) {
        return FtpReply(FTP_FILE_UNAVAILABLE, "Failed ot change directory: The given resource is not a directory.");
    }
    if (!status.isOpenableDir()) {
        return FtpReply(FTP_FILE_UNAVAILABLE, "Failed ot change directory: Permission denied.");
    }
    m_workingDirectory = directory;
    return FtpReply(FTP_FILE_ACTION_DONE, "Working directory changed to " + directory);
}

void FtpSession::handleFtpCommandCWD(const std::string& param) {
    sendReply(changeWorkingDirectory(param));
}

void FtpSession::handleFtpCommandCDUP(const std::string&) {
    if (!loggedIn()) {
        sendReply(FTP_NOT_LOGGED_IN, "Not logged in");
        return;
    }
    if (!allowed(FtpAccessDirList)) {
        sendReply(FTP_FILE_UNAVAILABLE, "Permission denied");
        return;
    }
    if (m_workingDirectory == "/") {
        sendReply(FTP_FILE_UNAVAILABLE, "Already at root directory");
        return;
    }
    FtpReply reply = changeWorkingDirectory("..");
    if (reply.code == FTP_FILE_ACTION_DONE) {
        reply.code = FTP_COMMAND_OK;
    }
    sendReply(reply);
}

void FtpSession::handleFtpCommandREIN(const std::string&) {
    sendReply(FTP_NOT_IMPLEMENTED, "Unsupported command");
}

void FtpSession::handleFtpCommandQUIT(const std::string&) {
    logged_in_user_.reset();
    closeDataAcceptor();
    sendReply(FTP_CLOSING_CONTROL, "Connection shutting down");
}

void FtpSession::handleFtpCommandPORT(const std::string&) {
    sendReply(FTP_UNRECOGNIZED, "FTP active mode is not supported by this server");
}

void FtpSession::handleFtpCommandTYPE(const std::string& param) {
    if (!loggedIn()) {
        sendReply(FTP_NOT_LOGGED_IN, "Not logged in");
    } else if (param == "A") {
        m_binaryMode = false;
        sendReply(FTP_COMMAND_OK, "Switching to ASCII mode");
    } else if (param == "I") {
        m_binaryMode = true;
        sendReply(FTP_COMMAND_OK, "Switching to binary mode");
    } else {
        sendReply(FTP_BAD_PARAMETER, "Unknown or unsupported type");
    }
}

void FtpSession::handleFtpCommandSTRU(const std::string&) {
    sendReply(FTP_UNRECOGNIZED, "Unsupported command");
}

void FtpSession::handleFtpCommandMODE(const std::string&) {
    sendReply(FTP_UNRECOGNIZED, "Unsupported command");
}

// The checks every transfer command makes first, each with its own reply.
bool FtpSession::admitTransfer(int access) {
    if (!loggedIn()) {
        sendReply(FTP_NOT_LOGGED_IN, "Not logged in");
        return false;
    }
    if (!allowed(access)) {
        sendReply(FTP_FILE_UNAVAILABLE, "Permission denied");
        discardWaitingDataConnections();
        return false;
    }
    if (!m_dataAcceptor.is_open()) {
        sendReply(FTP_CANNOT_OPEN_DATA, "Error opening data connection");
        return false;
    }
    return true;
}

namespace {

// Whether this process could open the path as asked, without opening it:
// an upload opens (and truncates) its file only once its data connection is
// there, yet a plain refusal should still come before the 150 reply.
bool mayAccess(const std::string& path, int mode) {
    // AT_EACCESS asks with the effective user and group, as open does; a plain access call would
    // use the real ones. The answer holds only for this moment, so the later open can still fail.
    return ::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0;
}

// Gives the directory that must be writable to create the path: "/srv/a.txt" yields "/srv". For
// "/a.txt" the slash is at 0 and substr would return an empty string, so the root is returned
// instead.
std::string parentOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

const FtpReply kFileBusy(FTP_FILE_BUSY, "File busy");

}  // namespace

void FtpSession::handleFtpCommandRETR(const std::string& param) {
    if (!admitTransfer(FtpAccessFileRead)) {
        return;
    }
    std::string local = toLocalPath(param);
    FtpFileStat status(local);
    // Reading a directory as a stream never reaches its end.
    if (status.kind() != FtpFileKindRegular || !mayAccess(local, R_OK)) {
        sendReply(FTP_LOCAL_ERROR, "Error opening file for transfer");
        discardWaitingDataConnections();
        return;
    }
    auto transfer = std::make_shared<Transfer>();
    transfer->kind = Transfer::Download;
    transfer->localPath = local;
    sendReply(FTP_ABOUT_TO_OPEN_DATA, "Sending file," + std::to_string(status.size()));
    startTransfer(transfer);
}

void FtpSession::handleFtpCommandSTOR(const std::string& param) {
    startUpload(param, false);
}

void FtpSession::handleFtpCommandSTOU(const std::string&) {
    sendReply(FTP_UNRECOGNIZED, "Command not implemented");
}

void FtpSession::handleFtpCommandAPPE(const std::string& param) {
    startUpload(param, true);
}

void FtpSession::startUpload(const std::string& param, bool append) {
    if (!admitTransfer(append ? FtpAccessFileAppend : FtpAccessFileWrite)) {
        return;
    }
    std::string local = toLocalPath(param);
    FtpFileStat status(local);
    FtpReply refusal;
    if (append && status.kind() != FtpFileKindRegular) {
        refusal = FtpReply(FTP_FILE_UNAVAILABLE, "File does not exist.");
    } else if (status.kind() == FtpFileKindRegular && !append && !allowed(FtpAccessFileDelete)) {
        refusal = FtpReply(FTP_NAME_NOT_ALLOWED, "File already exists. Permission denied to overwrite file.");
    } else if (status.kind() == FtpFileKindDirectory) {
        refusal = FtpReply(FTP_NAME_NOT_ALLOWED, "Cannot create file. A directory with that name already exists.");
    } else if (status.kind() == FtpFileKindFifo ||
               !(status.exists() ? mayAccess(local, W_OK) : mayAccess(parentOf(local), W_OK | X_OK))) {
        // Opening a fifo for writing waits for a reader.
        refusal = FtpReply(FTP_LOCAL_ERROR, "Error opening file for transfer");
    }
    auto transfer = std::make_shared<Transfer>();
    if (refusal.code == 0) {
        transfer->claim = m_busyFiles->claim(local);
        if (!transfer->claim) {
            refusal = kFileBusy;
        }
    }
    if (refusal.code != 0) {
        sendReply(refusal);
        discardWaitingDataConnections();
        return;
    }
    transfer->kind = Transfer::Upload;
    transfer->localPath = local;
    transfer->append = append;
    sendReply(FTP_ABOUT_TO_OPEN_DATA, "Receiving file");
    startTransfer(transfer);
}

void FtpSession::handleFtpCommandALLO(const std::string&) {
    sendReply(FTP_UNRECOGNIZED, "Command not implemented");
}

void FtpSession::handleFtpCommandREST(const std::string&) {
    sendReply(FTP_NOT_IMPLEMENTED, "Command not implemented");
}

FtpReply FtpSession::checkRenameSource(const std::string& path) {
    if (!loggedIn()) {
        return FtpReply(FTP_NOT_LOGGED_IN, "Not logged in");
    }
    if (path.empty()) {
        return FtpReply(FTP_BAD_ARGUMENTS, "Empty path");
    }
    FtpFileStat status(toLocalPath(path));
    if (!status.exists()) {
        return FtpReply(FTP_FILE_UNAVAILABLE, "File does not exist");
    }
    int needed = status.kind() == FtpFileKindDirectory ? FtpAccessDirRename : FtpAccessFileRename;
    if (!allowed(needed)) {
        return FtpReply(FTP_FILE_UNAVAILABLE, "Permission denied");
    }
    return FtpReply(FTP_COMMAND_OK, "");
}

void FtpSession::handleFtpCommandRNFR(const std::string& param) {
    m_renameSource.clear();
    if (loggedIn() && !allowed(FtpAccessFileRename) && !allowed(FtpAccessDirRename)) {
        sendReply(FTP_FILE_UNAVAILABLE, "Permission denied");
        return;
    }
    FtpReply reply = checkRenameSource(param);
    if (reply.code != FTP_COMMAND_OK) {
        sendReply(reply);
        return;
    }
    if (m_busyFiles->isBusy(toLocalPath(param))) {
        sendReply(kFileBusy);
        return;
    }
    m_renameSource = param;
    sendReply(FTP_PENDING_FURTHER_INFO, "Enter target name");
}

void FtpSession::handleFtpCommandRNTO(const std::string& param) {
    if (!loggedIn()) {
        sendReply(FTP_NOT_LOGGED_IN, "Not logged in");
        return;
    }
    if (m_lastCommand != "RNFR" || m_renameSource.empty()) {
        sendReply(FTP_BAD_SEQUENCE, "Please specify target file first");
        return;
    }
    if (param.empty()) {
        sendReply(FTP_BAD_ARGUMENTS, "No target name given");
        return;
    }
    FtpReply reply = checkRenameSource(m_renameSource);
    if (reply.code != FTP_COMMAND_OK) {
        sendReply(reply);
        return;
    }
    std::string target = toLocalPath(param);
    if (FtpFileStat(target).exists()) {
        sendReply(FTP_FILE_BUSY, "Target path exists already.");
        return;
    }
    if (m_busyFiles->isBusy(target) || m_busyFiles->isBusy(toLocalPath(m_renameSource))) {
        // An upload may be about to create the target, or has just begun
        // writing the source since RNFR.
        sendReply(kFileBusy);
        return;
    }
    if (std::rename(toLocalPath(m_renameSource).c_str(), target.c_str()) != 0) {
        sendReply(FTP_FILE_BUSY, "Error renaming file");
        return;
    }
    sendReply(FTP_FILE_ACTION_DONE, "OK");
}

void FtpSession::handleFtpCommandABOR(const std::string&) {
    sendReply(FTP_NOT_IMPLEMENTED, "Command not implemented");
}

void FtpSession::handleFtpCommandDELE(const std::string& param) {
    if (!loggedIn()) {
        sendReply(FTP_NOT_LOGGED_IN, "Not logged in");
        return;
    }
    std::string local = toLocalPath(param);
    FtpFileStat status(local);
    if (!status.exists()) {
        sendReply(FTP_FILE_UNAVAILABLE, "Resource does not exist");
    } else if (status.kind() != FtpFileKindRegular) {
        sendReply(FTP_FILE_UNAVAILABLE, "Resource is not a file");
    } else if (!allowed(FtpAccessFileDelete)) {
        sendReply(FTP_FILE_UNAVAILABLE, "Permission denied");
    } else if (m_busyFiles->isBusy(local)) {
        sendReply(kFileBusy);
    } else if (::unlink(local.c_str()) != 0) {
        sendReply(FTP_FILE_BUSY, "Unable to delete file");
    } else {
        sendReply(FTP_FILE_ACTION_DONE, "Successfully deleted file");
    }
}

void FtpSession::handleFtpCommandRMD(const std::string& param) {
    if (!loggedIn()) {
        sendReply(FTP_NOT_LOGGED_IN, "Not logged in");
    } else if (!allowed(FtpAccessDirDelete)) {
        sendReply(FTP_FILE_UNAVAILABLE, "Permission denied");
    } else if (::rmdir(toLocalPath(param).c_str()) != 0) {
        sendReply(FTP_FILE_UNAVAILABLE, "Unable to remove directory");
    } else {
        sendReply(FTP_FILE_ACTION_DONE, "Successfully removed directory");
    }
}

void FtpSession::handleFtpCommandMKD(const std::string& param) {
    if (!loggedIn()) {
        sendReply(FTP_NOT_LOGGED_IN, "Not logged in");
    } else if (!allowed(FtpAccessDirCreate)) {
        sendReply(FTP_FILE_UNAVAILABLE, "Permission denied");
    } else if (::mkdir(toLocalPath(param).c_str(), 0755) != 0) {
        sendReply(FTP_FILE_UNAVAILABLE, "Unable to create directory");
    } else {
        sendReply(FTP_PATH_CREATED, quoteFtpPath(resolveFtpPath(param)) + " Successfully created");
    }
}

void FtpSession::handleFtpCommandPWD(const std::string&) {
    if (!loggedIn()) {
        sendReply(FTP_FILE_UNAVAILABLE, "Not logged in");
    } else {
        sendReply(FTP_PATH_CREATED, quoteFtpPath(m_workingDirectory));
    }
}

bool FtpSession::checkListing(const std::string& path, std::string& localDir) {
    if (!loggedIn()) {
        sendReply(FTP_NOT_LOGGED_IN, "Not logged in");
        return false;
    }
    if (!allowed(FtpAccessDirList)) {
        sendReply(FTP_FILE_BUSY, "Permission denied");
        return false;
    }
    localDir = toLocalPath(path);
    FtpFileStat status(localDir);
    if (!status.exists()) {
        sendReply(FTP_FILE_BUSY, "Path does not exist");
        return false;
    }
    if (status.kind() != FtpFileKindDirectory) {
        sendReply(FTP_FILE_BUSY, "Path is not a directory");
        return false;
    }
    if (!status.isOpenableDir()) {
        sendReply(FTP_FILE_BUSY, "Permission denied");
        return false;
    }
    return true;
}

std::string FtpSession::buildListing(const std::string& localDir) const {
    std::ostringstream out;
    // A global locale with digit grouping would print a size of 1234567 as 1,234,567, which
    // clients that parse the columns could not read.
    out.imbue(std::locale::classic());
    for (const auto& entry : listDirectory(localDir)) {
        const FtpFileStat& status = entry.second;
        // The lines imitate ls -l, with a fixed link count of 1 and a dash for anything but a
        // directory. setw holds for the next item only, hence the repeats, and is a minimum: the
        // size 1234 gets six spaces in front, while a longer owner name pushes the columns to the
        // right.
        out << (status.kind() == FtpFileKindDirectory ? 'd' : '-') << status.modeString() << "   1 "
            << std::setw(10) << status.ownerName() << ' ' << std::setw(10) << status.groupName() << ' '
            << std::setw(10) << status.size() << ' ' << status.timeText() << ' ' << entry.first << "\r\n";
    }
    return out.str();
}

std::string FtpSession::buildNameList(const std::string& localDir) const {
    std::string text;
    // Names only: a status read per entry would be blocking work on the network loop.
    for (const auto& name : listDirectoryNames(localDir)) {
        text += name + "\r\n";
    }
    return text;
}

void FtpSession::handleFtpCommandLIST(const std::string& param) {
    std::string path = param;
    if (param == "-a" || param == "-l" || param == "-al" || param == "-la") {
        path.clear();
    } else if ((param.compare(0, 3, "-a ") == 0 || param.compare(0, 3, "-l ") == 0) && param.size() > 3) {
        path = param.substr(3);
    } else if ((param.compare(0, 4, "-al ") == 0 || param.compare(0, 4, "-la ") == 0) && param.size() > 4) {
        path = param.substr(4);
    }
    std::string localDir;
    if (!checkListing(path, localDir)) {
        discardWaitingDataConnections();
        return;
    }
    auto transfer = std::make_shared<Transfer>();
    transfer->text = buildListing(localDir);
    sendReply(FTP_ABOUT_TO_OPEN_DATA, "Sending directory listing," + std::to_string(transfer->text.size()));
    startTransfer(transfer);
}

void FtpSession::handleFtpCommandNLST(const std::string& param) {
    std::string localDir;
    if (!checkListing(param, localDir)) {
        discardWaitingDataConnections();
        return;
    }
    auto transfer = std::make_shared<Transfer>();
    transfer->text = buildNameList(localDir);
    sendReply(FTP_ABOUT_TO_OPEN_DATA, "Sending name list," + std::to_string(transfer->text.size()));
    startTransfer(transfer);
}

void FtpSession::handleFtpCommandSITE(const std::string&) {
    sendReply(FTP_UNRECOGNIZED, "Command not implemented");
}

void FtpSession::handleFtpCommandSYST(const std::string&) {
    sendReply(FTP_SYSTEM_NAME, "UNIX");
}

void FtpSession::handleFtpCommandSTAT(const std::string&) {
    sendReply(FTP_NOT_IMPLEMENTED, "Command not implemented");
}

void FtpSession::handleFtpCommandHELP(const std::string&) {
    sendReply(FTP_NOT_IMPLEMENTED, "Command not implemented");
}

void FtpSession::handleFtpCommandNOOP(const std::string&) {
    sendReply(FTP_COMMAND_OK, "OK");
}

void FtpSession::handleFtpCommandFEAT(const std::string&) {
    queueReplyText(std::to_string(FTP_SYSTEM_STATUS) + "- Feature List:\r\n");
    queueReplyText(" UTF8\r\n");
    queueReplyText(" SIZE\r\n");
    queueReplyText(" LANG EN\r\n");
    sendReply(FTP_SYSTEM_STATUS, "END");
}

void FtpSession::handleFtpCommandOPTS(const std::string& param) {
    std::string upper = param;
    for (auto& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    if (upper == "UTF8 ON") {
        sendReply(FTP_COMMAND_OK, "OK");
    } else {
        sendReply(FTP_BAD_PARAMETER, "Unrecognized parameter");
    }
}

void FtpSession::handleFtpCommandSIZE(const std::string& param) {
    if (!loggedIn()) {
        sendReply(FTP_NOT_LOGGED_IN, "Not logged in");
        return;
    }
    if (!allowed(FtpAccessFileRead)) {
        sendReply(FTP_FILE_UNAVAILABLE, "Permission denied");
        return;
    }
    std::string local = toLocalPath(param);
    // Only a regular file has a size worth reporting; a directory's stream
    // position is meaningless.
    if (FtpFileStat(local).kind() != FtpFileKindRegular) {
        sendReply(FTP_LOCAL_ERROR, "Error opening file for size retrieval");
        return;
    }
    std::ifstream stream(local, std::ios::in | std::ios::binary | std::ios::ate);
    if (!stream) {
        sendReply(FTP_LOCAL_ERROR, "Error opening file for size retrieval");
        return;
    }
    std::streamoff position = stream.tellg();
    if (position == -1) {
        sendReply(FTP_LOCAL_ERROR, "Error getting file size");
        return;
    }
    sendReply(FTP_FILE_STATUS, std::to_string(static_cast<long long>(position)));
}
