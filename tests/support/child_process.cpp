/*
 * Spawns a program with its streams tied to pipes or to files in a fresh temporary folder, then
 * follows it until it is reaped. The process id is the shared state: positive from a successful
 * start until the exit is collected, so no signal goes to an id already given back. Waiting,
 * stopping and watching the output all poll through running(), the one place that calls waitpid.
 */
#include "child_process.h"

#include "test_files.h"

#include <csignal>
#include <fcntl.h>
#include <map>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace testkit {

namespace {

// Both ends close on exec; the child's end is dup2'ed to its standard stream.
bool openPipe(int ends[2]) { return ::pipe2(ends, O_CLOEXEC) == 0; }

}  // namespace

// The child is stopped first, as it may still be using the pipes and the folder that go next.
Child::~Child() {
    if (m_pid > 0) stop(std::chrono::milliseconds(2000));
    closeOutPipe();
    closeInPipe();
    if (!m_dir.empty()) removeTree(m_dir);
}

void Child::closeOutPipe() {
    if (m_outPipe >= 0) ::close(m_outPipe);
    m_outPipe = -1;
}

void Child::closeInPipe() {
    if (m_inPipe >= 0) ::close(m_inPipe);
    m_inPipe = -1;
}

// posix_spawn does not search PATH, so argv[0] has to be a path to the program.
bool Child::start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  const std::string& workDir) {
    m_dir = makeTempDir("child");
    // The environment: ours, with the given entries replacing same-named ones.
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
        std::string kv(*e);
        // Keyed by name with the whole entry as value: "A=1" is stored under "A", and a later
        // "A=2" replaces it.
        vars[kv.substr(0, kv.find('='))] = kv;
    }
    for (const auto& kv : env) vars[kv.substr(0, kv.find('='))] = kv;
    std::vector<std::string> envText;
    for (auto& v : vars) envText.push_back(v.second);
    // These pointers borrow from envText and argv, so neither may change before the spawn; envText
    // is filled completely first because growing it could move its strings.
    std::vector<char*> envp, args;
    for (auto& s : envText) envp.push_back(const_cast<char*>(s.c_str()));
    envp.push_back(nullptr);
    for (auto& s : argv) args.push_back(const_cast<char*>(s.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The dup2'ed copies survive the exec while the original ends close. Otherwise the child would
    // hold the write end of its own input and never see that input end.
    int inEnds[2] = {-1, -1};
    if (m_pipeStdin && openPipe(inEnds))
        posix_spawn_file_actions_adddup2(&fa, inEnds[0], 0);
    else
        posix_spawn_file_actions_addopen(&fa, 0, m_stdinFile.empty() ? "/dev/null" : m_stdinFile.c_str(), O_RDONLY, 0);
    int outEnds[2] = {-1, -1};
    if (m_pipeStdout && openPipe(outEnds))
        posix_spawn_file_actions_adddup2(&fa, outEnds[1], 1);
    else
        posix_spawn_file_actions_addopen(&fa, 1, (m_dir + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!m_inheritStderr)
        posix_spawn_file_actions_addopen(&fa, 2, (m_dir + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string cwd = workDir;
    // With "/tmp", {"/bin/ls"} becomes /usr/bin/env -C /tmp /bin/ls. A program that cannot be run
    // then shows up as an exit code of env, not as false from here.
    if (!cwd.empty()) {
        // A child that needs another folder is started through env -C.
        args.insert(args.begin(), {const_cast<char*>("/usr/bin/env"), const_cast<char*>("-C"),
                                   const_cast<char*>(cwd.c_str())});
    }
    int rc = posix_spawn(&m_pid, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (inEnds[0] >= 0) {
        ::close(inEnds[0]);
        closeInPipe();
        m_inPipe = inEnds[1];
    }
    // This process must drop its copy of the write end, or a reader of outPipe() would never reach
    // the end of the output.
    if (outEnds[1] >= 0) {
        ::close(outEnds[1]);
        closeOutPipe();
        m_outPipe = outEnds[0];
    }
    // After a failed spawn the content of m_pid is unspecified, so it is set back to "no child".
    if (rc != 0) {
        m_pid = -1;
        return false;
    }
    return true;
}

// An exit with 3 sets the exit code and leaves the signal 0; a death by SIGKILL sets signal 9 and
// leaves the exit code -1.
void Child::reaped(int status) {
    if (WIFEXITED(status)) m_exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) m_signal = WTERMSIG(status);
    m_pid = -1;
}

bool Child::running() {
    if (m_pid <= 0) return false;
    int status = 0;
    pid_t r = waitpid(m_pid, &status, WNOHANG);
    if (r == m_pid) {
        reaped(status);
        return false;
    }
    return true;
}

bool Child::wait(std::chrono::milliseconds bound) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (running()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

void Child::signal(int sig) {
    if (m_pid > 0) ::kill(m_pid, sig);
}

// Signals reach this one process, not programs it started itself. The second wait collects the
// killed child.
void Child::stop(std::chrono::milliseconds bound) {
    if (m_pid <= 0) return;
    signal(SIGTERM);
    if (!wait(bound)) {
        signal(SIGKILL);
        wait(std::chrono::milliseconds(5000));
    }
}

bool Child::waitForOutput(const std::string& text, std::chrono::milliseconds bound) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        if (out().find(text) != std::string::npos) return true;
        // Read once more after the exit: the text may have been written between the search above
        // and the child's end.
        if (!running()) return out().find(text) != std::string::npos;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string Child::out() const { return readFile(m_dir + "/out"); }
std::string Child::err() const { return readFile(m_dir + "/err"); }

ProcResult run(const std::vector<std::string>& argv, std::chrono::milliseconds bound,
               const std::vector<std::string>& env) {
    ProcResult r;
    Child c;
    // A failed start returns the defaults: exit code -1, no signal, not timed out, empty output.
    if (!c.start(argv, env)) return r;
    if (!c.wait(bound)) {
        r.timedOut = true;
        c.stop(std::chrono::milliseconds(1000));
    }
    // Everything is copied before c goes out of scope, since its destructor removes the output
    // files.
    r.exitCode = c.exitCode();
    r.signal = c.termSignal();
    r.out = c.out();
    r.err = c.err();
    return r;
}

}  // namespace testkit
