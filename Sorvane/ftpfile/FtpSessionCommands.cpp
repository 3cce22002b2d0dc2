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

// Starts a login over: the old user and the old directory are dropped before the name is even
// looked at, so a USER without a name also logs the client out. The name is only stored here;
// handleFtpCommandPASS checks it together with the password.
void FtpSession::handleFtpCommandUSER(const std::string& param) {
    logged_in_user_.reset();
    m_userName = param;
    m_workingDirectory = "/";
    if (param.empty()) {
        sendReply(501, "Please provide username");
    } else {
        sendReply(331, "Please enter password");
    }
}

void FtpSession::handleFtpCommandPASS(const std::string& param) {
    // The test is on the previous command and not on m_userName, because the name stays stored
    // after a login or a failed attempt.
    if (m_lastCommand != "USER") {
        sendReply(503, "Please specify username first");
        return;
    }
    auto user = m_users->findUser(m_userName, param);
    if (!user) {
        sendReply(530, "Failed to log in");
        return;
    }
    logged_in_user_ = user;
    sendReply(230, "Login successful, " + user->localRoot());
}

void FtpSession::handleFtpCommandACCT(const std::string&) {
    sendReply(500, "Unsupported command");
}

// Returns its reply rather than sending it, so that CDUP can change the code first.
// m_workingDirectory is assigned only after each check has passed, so a refused change leaves the
// session where it was.
FtpReply FtpSession::changeWorkingDirectory(const std::string& path) {
    if (!loggedIn()) {
        return FtpReply(530, "Not logged in");
    }
    if (!allowed(FtpAccessDirList)) {
        return FtpReply(550, "Permission denied");
    }
    if (path.empty()) {
        return FtpReply(501, "No path given");
    }
    // Two forms of the path are needed: the client's form is stored and shown in the reply, while
    // the local form serves only for the checks on disk.
    std::string directory = resolveFtpPath(path);
    FtpFileStat status(toLocalPath(directory));
    if (!status.exists()) {
        return FtpReply(550, "Failed ot change directory: The given resource does not exist or permission denied.");
    }
    if (status.kind() != FtpFileKindDirectory) {
        return FtpReply(550, "Failed ot change directory: The given resource is not a directory.");
    }
    // A directory can exist and still be closed to this process. Without this test the change
    // would succeed and only the next listing would fail.
    if (!status.isOpenableDir()) {
        return FtpReply(550, "Failed ot change directory: Permission denied.");
    }
    m_workingDirectory = directory;
    return FtpReply(250, "Working directory changed to " + directory);
}

void FtpSession::handleFtpCommandCWD(const std::string& param) {
    sendReply(changeWorkingDirectory(param));
}

// Login and permission are tested here although changeWorkingDirectory tests them again. Otherwise
// a client that is not logged in, whose directory is "/" after USER, would hear that it is at the
// root instead of getting 530.
void FtpSession::handleFtpCommandCDUP(const std::string&) {
    if (!loggedIn()) {
        sendReply(530, "Not logged in");
        return;
    }
    if (!allowed(FtpAccessDirList)) {
        sendReply(550, "Permission denied");
        return;
    }
    if (m_workingDirectory == "/") {
        sendReply(550, "Already at root directory");
        return;
    }
    FtpReply reply = changeWorkingDirectory("..");
    // CDUP reports success as 200 where CWD uses 250. Only the success code is swapped; the text
    // and the error replies pass through as they are.
    if (reply.code == 250) {
        reply.code = 200;
    }
    sendReply(reply);
}

void FtpSession::handleFtpCommandREIN(const std::string&) {
    sendReply(502, "Unsupported command");
}

// Drops the login and closes the data acceptor before the reply is sent, so no further data
// connection is accepted for this session.
void FtpSession::handleFtpCommandQUIT(const std::string&) {
    logged_in_user_.reset();
    closeDataAcceptor();
    sendReply(221, "Connection shutting down");
}

void FtpSession::handleFtpCommandPORT(const std::string&) {
    sendReply(500, "FTP active mode is not supported by this server");
}

// Accepts just the exact letters A and I. Anything else gets 504 and leaves m_binaryMode as it
// was.
void FtpSession::handleFtpCommandTYPE(const std::string& param) {
    if (!loggedIn()) {
        sendReply(530, "Not logged in");
    } else if (param == "A") {
        m_binaryMode = false;
        sendReply(200, "Switching to ASCII mode");
    } else if (param == "I") {
        m_binaryMode = true;
        sendReply(200, "Switching to binary mode");
    } else {
        sendReply(504, "Unknown or unsupported type");
    }
}

void FtpSession::handleFtpCommandSTRU(const std::string&) {
    sendReply(500, "Unsupported command");
}

void FtpSession::handleFtpCommandMODE(const std::string&) {
    sendReply(500, "Unsupported command");
}

// The checks every transfer command makes first, each with its own reply.
bool FtpSession::admitTransfer(int access) {
    if (!loggedIn()) {
        sendReply(530, "Not logged in");
        return false;
    }
    if (!allowed(access)) {
        sendReply(550, "Permission denied");
        // A client may connect to the data port before it sends its command. A refusal therefore
        // has to drop that connection, or a later transfer could pick it up.
        discardWaitingDataConnections();
        return false;
    }
    // Active mode is refused by handleFtpCommandPORT, so a transfer depends on the acceptor having
    // been opened before the command arrives.
    if (!m_dataAcceptor.is_open()) {
        sendReply(425, "Error opening data connection");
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

// Shared by uploads, renames and deletes, so that a file held by an upload gets the same 450 from
// each of them.
const FtpReply kFileBusy(450, "File busy");

}  // namespace

void FtpSession::handleFtpCommandRETR(const std::string& param) {
    if (!admitTransfer(FtpAccessFileRead)) {
        return;
    }
    std::string local = toLocalPath(param);
    FtpFileStat status(local);
    // Reading a directory as a stream never reaches its end.
    if (status.kind() != FtpFileKindRegular || !mayAccess(local, R_OK)) {
        sendReply(451, "Error opening file for transfer");
        discardWaitingDataConnections();
        return;
    }
    auto transfer = std::make_shared<Transfer>();
    transfer->kind = Transfer::Download;
    transfer->localPath = local;
    // The 150 is sent before startTransfer so that it precedes the reply that ends the transfer.
    // The size comes from the status read above; a file that grows in the meantime can send more
    // bytes than announced.
    sendReply(150, "Sending file," + std::to_string(status.size()));
    startTransfer(transfer);
}

void FtpSession::handleFtpCommandSTOR(const std::string& param) {
    startUpload(param, false);
}

void FtpSession::handleFtpCommandSTOU(const std::string&) {
    sendReply(500, "Command not implemented");
}

void FtpSession::handleFtpCommandAPPE(const std::string& param) {
    startUpload(param, true);
}

// Serves STOR and APPE. The checks fill in at most one refusal, and a code of 0 means there is
// none, so replying and dropping the waiting data connection happen in a single place.
void FtpSession::startUpload(const std::string& param, bool append) {
    if (!admitTransfer(append ? FtpAccessFileAppend : FtpAccessFileWrite)) {
        return;
    }
    std::string local = toLocalPath(param);
    // The status decides which access is tested further down: an existing file must itself be
    // writable, while a new one needs write and search permission on its parent directory.
    FtpFileStat status(local);
    FtpReply refusal;
    // APPE never creates a file: a missing name or anything but a regular file ends here with 550.
    // This branch has to come first, since the later ones rely on it.
    if (append && status.kind() != FtpFileKindRegular) {
        refusal = FtpReply(550, "File does not exist.");
    } else if (status.kind() == FtpFileKindRegular && !append && !allowed(FtpAccessFileDelete)) {
        // Replacing a file destroys its contents, so STOR needs the delete right as well. A user
        // with write but no delete right can store a new name, yet gets 553 for one that exists.
        refusal = FtpReply(553, "File already exists. Permission denied to overwrite file.");
    } else if (status.kind() == FtpFileKindDirectory) {
        // Only STOR can get here, because APPE on a directory was already refused as not being a
        // regular file.
        refusal = FtpReply(553, "Cannot create file. A directory with that name already exists.");
    } else if (status.kind() == FtpFileKindFifo ||
               !(status.exists() ? mayAccess(local, W_OK) : mayAccess(parentOf(local), W_OK | X_OK))) {
        // Opening a fifo for writing waits for a reader.
        refusal = FtpReply(451, "Error opening file for transfer");
    }
    auto transfer = std::make_shared<Transfer>();
    if (refusal.code == 0) {
        // The claim is taken last, so that an upload refused for another reason never marks the
        // file as busy. A null claim means the path is already taken. Being stored in the
        // Transfer, it travels with the upload.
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
    sendReply(150, "Receiving file");
    startTransfer(transfer);
}

void FtpSession::handleFtpCommandALLO(const std::string&) {
    sendReply(500, "Command not implemented");
}

void FtpSession::handleFtpCommandREST(const std::string&) {
    sendReply(502, "Command not implemented");
}

// Checks the source for both RNFR and RNTO, because the file can disappear between the two
// commands. The 200 with empty text only tells the callers that all is well; they send the reply
// just when the code differs.
FtpReply FtpSession::checkRenameSource(const std::string& path) {
    if (!loggedIn()) {
        return FtpReply(530, "Not logged in");
    }
    if (path.empty()) {
        return FtpReply(501, "Empty path");
    }
    FtpFileStat status(toLocalPath(path));
    if (!status.exists()) {
        return FtpReply(550, "File does not exist");
    }
    // The right needed depends on what the path is, so the status must be read first. Anything
    // that is not a directory counts as a file.
    int needed = status.kind() == FtpFileKindDirectory ? FtpAccessDirRename : FtpAccessFileRename;
    if (!allowed(needed)) {
        return FtpReply(550, "Permission denied");
    }
    return FtpReply(200, "");
}

void FtpSession::handleFtpCommandRNFR(const std::string& param) {
    // Cleared before any check, so a refused RNFR leaves no older source behind. After RNFR a, a
    // failing RNFR b and then RNTO c, the answer is 503 and a keeps its name.
    m_renameSource.clear();
    // A user with neither rename right is refused before the path is looked at, so the reply
    // doesn't tell whether the file exists. Without a login this is skipped, and checkRenameSource
    // answers 530.
    if (loggedIn() && !allowed(FtpAccessFileRename) && !allowed(FtpAccessDirRename)) {
        sendReply(550, "Permission denied");
        return;
    }
    FtpReply reply = checkRenameSource(param);
    if (reply.code != 200) {
        sendReply(reply);
        return;
    }
    if (m_busyFiles->isBusy(toLocalPath(param))) {
        sendReply(kFileBusy);
        return;
    }
    // Kept as the client typed it and resolved again in RNTO. The rule that RNTO must directly
    // follow RNFR keeps a CWD from changing what a relative name means in between.
    m_renameSource = param;
    sendReply(350, "Enter target name");
}

void FtpSession::handleFtpCommandRNTO(const std::string& param) {
    if (!loggedIn()) {
        sendReply(530, "Not logged in");
        return;
    }
    // Both tests are needed: a refused RNFR can still be the last command, and then only the empty
    // source shows that there is nothing to rename.
    if (m_lastCommand != "RNFR" || m_renameSource.empty()) {
        sendReply(503, "Please specify target file first");
        return;
    }
    if (param.empty()) {
        sendReply(501, "No target name given");
        return;
    }
    FtpReply reply = checkRenameSource(m_renameSource);
    if (reply.code != 200) {
        sendReply(reply);
        return;
    }
    std::string target = toLocalPath(param);
    // rename() would silently replace an existing file, so an existing target is refused
    // beforehand.
    if (FtpFileStat(target).exists()) {
        sendReply(450, "Target path exists already.");
        return;
    }
    if (m_busyFiles->isBusy(target) || m_busyFiles->isBusy(toLocalPath(m_renameSource))) {
        // An upload may be about to create the target, or has just begun
        // writing the source since RNFR.
        sendReply(kFileBusy);
        return;
    }
    // This can still fail after all the checks, for example when source and target lie on
    // different file systems, which rename() cannot bridge.
    if (std::rename(toLocalPath(m_renameSource).c_str(), target.c_str()) != 0) {
        sendReply(450, "Error renaming file");
        return;
    }
    sendReply(250, "OK");
}

void FtpSession::handleFtpCommandABOR(const std::string&) {
    sendReply(502, "Command not implemented");
}

void FtpSession::handleFtpCommandDELE(const std::string& param) {
    if (!loggedIn()) {
        sendReply(530, "Not logged in");
        return;
    }
    std::string local = toLocalPath(param);
    FtpFileStat status(local);
    if (!status.exists()) {
        sendReply(550, "Resource does not exist");
    } else if (status.kind() != FtpFileKindRegular) {
        sendReply(550, "Resource is not a file");
    } else if (!allowed(FtpAccessFileDelete)) {
        sendReply(550, "Permission denied");
    } else if (m_busyFiles->isBusy(local)) {
        // Unlinking a file during an upload would let the upload carry on into a file that no
        // longer has a name.
        sendReply(kFileBusy);
    } else if (::unlink(local.c_str()) != 0) {
        sendReply(450, "Unable to delete file");
    } else {
        sendReply(250, "Successfully deleted file");
    }
}

// The order of the chain matters: toLocalPath is evaluated only once the login test has passed.
// rmdir removes nothing but empty directories, so a full directory, a plain file and a missing
// path all end in the same 550.
void FtpSession::handleFtpCommandRMD(const std::string& param) {
    if (!loggedIn()) {
        sendReply(530, "Not logged in");
    } else if (!allowed(FtpAccessDirDelete)) {
        sendReply(550, "Permission denied");
    } else if (::rmdir(toLocalPath(param).c_str()) != 0) {
        sendReply(550, "Unable to remove directory");
    } else {
        sendReply(250, "Successfully removed directory");
    }
}

// Creates only the last part of the path; a missing parent or an existing name gives 550. The
// process umask can take bits away from 0755.
void FtpSession::handleFtpCommandMKD(const std::string& param) {
    if (!loggedIn()) {
        sendReply(530, "Not logged in");
    } else if (!allowed(FtpAccessDirCreate)) {
        sendReply(550, "Permission denied");
    } else if (::mkdir(toLocalPath(param).c_str(), 0755) != 0) {
        sendReply(550, "Unable to create directory");
    } else {
        // The reply names the directory by its client path, so the user's local root doesn't show
        // up in it.
        sendReply(257, quoteFtpPath(resolveFtpPath(param)) + " Successfully created");
    }
}

void FtpSession::handleFtpCommandPWD(const std::string&) {
    if (!loggedIn()) {
        sendReply(550, "Not logged in");
    } else {
        sendReply(257, quoteFtpPath(m_workingDirectory));
    }
}

// Sends the refusal itself, so a caller that gets false only has to drop waiting data connections.
// localDir is filled in before the path is checked and is meant for use only when the result is
// true.
bool FtpSession::checkListing(const std::string& path, std::string& localDir) {
    if (!loggedIn()) {
        sendReply(530, "Not logged in");
        return false;
    }
    if (!allowed(FtpAccessDirList)) {
        sendReply(450, "Permission denied");
        return false;
    }
    localDir = toLocalPath(path);
    FtpFileStat status(localDir);
    if (!status.exists()) {
        sendReply(450, "Path does not exist");
        return false;
    }
    if (status.kind() != FtpFileKindDirectory) {
        sendReply(450, "Path is not a directory");
        return false;
    }
    if (!status.isOpenableDir()) {
        sendReply(450, "Permission denied");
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
    // Some clients send ls options with LIST. They are dropped, as the output has one format:
    // "-la" alone lists the working directory, and "-la docs" lists docs. Any other text, such as
    // "-R", is taken as a path.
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
    // The whole listing is built in memory first, so the byte count in the 150 reply is exact.
    transfer->text = buildListing(localDir);
    sendReply(150, "Sending directory listing," + std::to_string(transfer->text.size()));
    startTransfer(transfer);
}

// Unlike LIST, this strips no options: the whole parameter is the path, and an empty one stands
// for the working directory.
void FtpSession::handleFtpCommandNLST(const std::string& param) {
    std::string localDir;
    if (!checkListing(param, localDir)) {
        discardWaitingDataConnections();
        return;
    }
    auto transfer = std::make_shared<Transfer>();
    transfer->text = buildNameList(localDir);
    sendReply(150, "Sending name list," + std::to_string(transfer->text.size()));
    startTransfer(transfer);
}

void FtpSession::handleFtpCommandSITE(const std::string&) {
    sendReply(500, "Command not implemented");
}

void FtpSession::handleFtpCommandSYST(const std::string&) {
    sendReply(215, "UNIX");
}

void FtpSession::handleFtpCommandSTAT(const std::string&) {
    sendReply(502, "Command not implemented");
}

void FtpSession::handleFtpCommandHELP(const std::string&) {
    sendReply(502, "Command not implemented");
}

void FtpSession::handleFtpCommandNOOP(const std::string&) {
    sendReply(200, "OK");
}

// A multi-line reply is queued as raw lines. The dash after the first 211 announces more to come,
// each feature line starts with a space, and the 211 followed by a space closes the reply.
void FtpSession::handleFtpCommandFEAT(const std::string&) {
    queueReplyText("211- Feature List:\r\n");
    queueReplyText(" UTF8\r\n");
    queueReplyText(" SIZE\r\n");
    queueReplyText(" LANG EN\r\n");
    queueReplyText("211 END\r\n");
}

void FtpSession::handleFtpCommandOPTS(const std::string& param) {
    std::string upper = param;
    for (auto& c : upper) {
        // toupper is undefined for negative values, which a plain char can hold for bytes above
        // 127, so the cast to unsigned char comes first.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    if (upper == "UTF8 ON") {
        sendReply(200, "OK");
    } else {
        sendReply(504, "Unrecognized parameter");
    }
}

void FtpSession::handleFtpCommandSIZE(const std::string& param) {
    if (!loggedIn()) {
        sendReply(530, "Not logged in");
        return;
    }
    if (!allowed(FtpAccessFileRead)) {
        sendReply(550, "Permission denied");
        return;
    }
    std::string local = toLocalPath(param);
    // Only a regular file has a size worth reporting; a directory's stream
    // position is meaningless.
    if (FtpFileStat(local).kind() != FtpFileKindRegular) {
        sendReply(451, "Error opening file for size retrieval");
        return;
    }
    // Opened at its end, the stream reports the file's length as its position: a file of 1500
    // bytes gives 1500. Opening it also shows that this process may read the file.
    std::ifstream stream(local, std::ios::in | std::ios::binary | std::ios::ate);
    if (!stream) {
        sendReply(451, "Error opening file for size retrieval");
        return;
    }
    std::streamoff position = stream.tellg();
    if (position == -1) {
        sendReply(451, "Error getting file size");
        return;
    }
    // The cast picks one to_string overload whatever integer type streamoff is on the platform.
    sendReply(213, std::to_string(static_cast<long long>(position)));
}
