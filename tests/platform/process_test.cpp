// The child-process launcher against real programs: argument passing without
// a shell, running state, ending and reaping, and what a child inherits.

#include "child_process.h"
#include "process/ChildReaper.h"
#include "process/process_linux.h"
#include "test_files.h"
#include "wait_for.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string kPython = KR_PYTHON;

// 'G' when the pid is no longer a child of ours (gone or reaped), else its state letter.
char childState(int pid) {
    // The stat line reads like "123 (sleep) S 77 ...": pid, program name in parentheses, state,
    // parent pid. For a pid that no longer exists the open fails, getline finds nothing and the
    // answer is 'G'.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return 'G';
    // The program name may itself hold spaces or parentheses, so the fields are counted from the
    // last ')'. The state letter stands two characters after it.
    auto close = line.rfind(')');
    if (close == std::string::npos) return 'G';
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    // The kernel may give a reaped pid to an unrelated process. Checking the parent keeps such a
    // stranger from passing for our child. A zombie still has us as parent and shows as 'Z'.
    return ppid == getpid() ? state : 'G';
}

using testkit::readFile;
using testkit::waitFor;

// Reads one signal mask from the text of /proc/<pid>/status, where a line is the key, a colon, a
// tab and 16 hex digits. Signal n is bit n-1.
unsigned long long statusMask(const std::string& status, const std::string& key) {
    auto at = status.find(key + ":\t");
    // All bits set means the key was not found, so a check that expects an empty mask fails
    // instead of passing on missing data.
    if (at == std::string::npos) return ~0ULL;
    return std::stoull(status.substr(at + key.size() + 2, 16), nullptr, 16);
}

// The kernel marks a fatal signal pending on each thread of its target.
bool sigkillPending(int pid) {
    const std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
    return !status.empty() && (statusMask(status, "SigPnd") & (1ULL << (SIGKILL - 1))) != 0;
}

// A child in a frozen cgroup (the v1 freezer) sleeps in the kernel and does
// not die of SIGKILL until it is thawed: a child stuck in the kernel.
class FrozenGroup {
public:
    static std::string unavailableReason() {
        if (geteuid() != 0) return "needs root to freeze a child";
        if (access((kRoot + "/cgroup.procs").c_str(), W_OK) != 0) return "no cgroup v1 freezer at " + kRoot;
        return "";
    }
    FrozenGroup() : m_dir(kRoot + "/kr" + std::to_string(getpid()) + "frozen") { ::mkdir(m_dir.c_str(), 0755); }
    ~FrozenGroup() {
        thaw();
        waitFor([&] { return ::rmdir(m_dir.c_str()) == 0 || errno == ENOENT; }, std::chrono::seconds(5));
    }
    bool freeze(int pid) {
        return write("cgroup.procs", std::to_string(pid)) && write("freezer.state", "FROZEN") &&
               waitFor([&] { return readFile(m_dir + "/freezer.state") == "FROZEN\n"; }, std::chrono::seconds(5));
    }
    void thaw() { write("freezer.state", "THAWED"); }

private:
    bool write(const std::string& file, const std::string& text) {
        std::ofstream out(m_dir + "/" + file);
        out << text << std::flush;
        return static_cast<bool>(out);
    }
    static const std::string kRoot;
    std::string m_dir;
};

const std::string FrozenGroup::kRoot = "/sys/fs/cgroup/freezer";

class ProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = testkit::makeTempDir("process_test");
    }
    void TearDown() override { testkit::removeTree(dir); }
    std::string dir;
};

TEST_F(ProcessTest, ArgumentsReachTheChildLiterallyWithoutAShell) {
    const std::string out = dir + "/argv";
    // With -c, sys.argv[1] is the output path and the arguments under test start at sys.argv[2].
    // repr puts quotes around each, so an empty argument still shows up as ''.
    const std::string script =
        "import sys\nwith open(sys.argv[1], 'w') as f: f.write('\\n'.join(repr(a) for a in sys.argv[2:]))";
    process_linux p;
    std::vector<std::string> args = {"-c", script, out, "a b", "", "$(touch " + dir + "/pwned);|*", "ü"};
    ASSERT_TRUE(p.start(kPython, args));
    ASSERT_TRUE(waitFor([&] { return !p.isRunning(); }, std::chrono::seconds(10)));
    EXPECT_EQ(readFile(out), "'a b'\n''\n'$(touch " + dir + "/pwned);|*'\n'ü'");
    // A shell would have run the $(touch ...) argument and created this file; its absence shows
    // that no shell expanded it.
    EXPECT_NE(access((dir + "/pwned").c_str(), F_OK), 0);
}

TEST_F(ProcessTest, RunningStateFollowsTheChildAndAnEndedChildIsReaped) {
    process_linux p;
    EXPECT_FALSE(p.isRunning()) << "nothing started yet";
    EXPECT_EQ(p.terminate(), 0) << "terminating without a child does nothing";

    // The wait below looks only at /proc, because isRunning would reap the child itself. It
    // accepts 'G' as well as 'Z', since the background reaper may get there first.
    ASSERT_TRUE(p.start("/bin/sleep", {"0.3"}));
    const int pid = p.lastPid();
    EXPECT_TRUE(p.isRunning());
    // Once it has exited it is not running, even before anyone reaped it,
    // and asking reaps it.
    ASSERT_TRUE(waitFor([&] { return childState(pid) == 'Z' || childState(pid) == 'G'; },
                        std::chrono::seconds(5)));
    EXPECT_FALSE(p.isRunning());
    EXPECT_EQ(childState(pid), 'G');
    EXPECT_EQ(p.terminate(), 0) << "terminating an ended child does nothing";
}

TEST_F(ProcessTest, ChildThatEndsOnItsOwnIsReapedWithoutAnyoneAsking) {
    // Like the file-transfer program, which nobody checks again after its start.
    process_linux p;
    ASSERT_TRUE(p.start("/bin/sleep", {"0.2"}));
    const int pid = p.lastPid();
    // Only /proc is polled here. Calling isRunning in the loop would reap the child through its
    // own object and hide a reaper that does nothing.
    EXPECT_TRUE(waitFor([&] { return childState(pid) == 'G'; }, std::chrono::seconds(3)))
        << "state " << childState(pid);
    EXPECT_FALSE(p.isRunning());
}

TEST_F(ProcessTest, LauncherDestroyedLateAtExitStillGivesItsChildTheGrace) {
    const std::string marker = dir + "/marker";
    const auto t0 = std::chrono::steady_clock::now();
    // popen runs the command through a shell, and the path is not quoted. That works because the
    // mkdtemp name holds no spaces or shell characters.
    FILE* helper = popen((std::string(KR_PROCESS_EXIT_HELPER) + " " + marker).c_str(), "r");
    ASSERT_NE(helper, nullptr);
    char line[32] = {};
    // The result is kept and checked only after pclose, so a failed read cannot leave the helper
    // unwaited.
    const bool printed = fgets(line, sizeof(line), helper) != nullptr;
    // pclose returns once the helper has exited, which includes the destruction of its static
    // objects. The time measured below therefore covers the grace given at exit.
    const int status = pclose(helper);
    ASSERT_TRUE(printed);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, ChildReaper::kExitGrace + std::chrono::seconds(4));
    EXPECT_EQ(readFile(marker), "done\n") << "the child was killed without its grace, or not asked to end";
}

TEST_F(ProcessTest, TerminateEndsTheChildAtOnceAndNoZombieStays) {
    process_linux p;
    ASSERT_TRUE(p.start("/bin/sleep", {"30"}));
    const int pid = p.lastPid();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(p.terminate(), 0);
    // The child would sleep for 30 seconds, so a return within 200 ms shows that terminate only
    // asks for the end and leaves the collecting to others.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200)) << "must not wait";
    // Nobody asks isRunning here: the reaper alone must collect it.
    EXPECT_TRUE(waitFor([&] { return childState(pid) == 'G'; }, std::chrono::seconds(3)));
    EXPECT_FALSE(p.isRunning());
}

TEST_F(ProcessTest, ChildIgnoringTheEndRequestIsKilledAfterTheGrace) {
    process_linux p;
    const std::string ready = dir + "/ready";
    ASSERT_TRUE(p.start(kPython, {"-c",
                                  "import signal,sys,time\nsignal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                                  "open(sys.argv[1],'w').close()\ntime.sleep(60)",
                                  ready}));
    const int pid = p.lastPid();
    ASSERT_TRUE(waitFor([&] { return access(ready.c_str(), F_OK) == 0; }, std::chrono::seconds(10)));
    p.terminate();
    testkit::quietPeriod(std::chrono::milliseconds(500), "a child that heeded SIGTERM would have exited");
    EXPECT_TRUE(p.isRunning()) << "SIGTERM ignored: still running within the grace";
    EXPECT_TRUE(waitFor([&] { return childState(pid) == 'G'; },
                        ChildReaper::kGrace + std::chrono::seconds(3)));
}

TEST_F(ProcessTest, AKilledChildThatCannotDieYetBlocksNoLaterLaunch) {
    const std::string why = FrozenGroup::unavailableReason();
    if (!why.empty()) GTEST_SKIP() << why;
    process_linux stuck;
    FrozenGroup group;  // thawed before the child's launcher goes
    // It ignores the request to end, so only the reaper's kill is pending.
    ASSERT_TRUE(stuck.start("/bin/sh", {"-c", "trap '' TERM; exec sleep 60"}));
    const int pid = stuck.lastPid();
    ASSERT_TRUE(waitFor([&] {
        return (statusMask(readFile("/proc/" + std::to_string(pid) + "/status"), "SigIgn") &
                (1ULL << (SIGTERM - 1))) != 0;
    }, std::chrono::seconds(10)));
    ASSERT_TRUE(group.freeze(pid));
    stuck.terminate();
    // After the grace the reaper kills it; the kill waits until the thaw.
    ASSERT_TRUE(waitFor([&] { return sigkillPending(pid); }, ChildReaper::kGrace + std::chrono::seconds(5)));
    EXPECT_FALSE(waitFor([&] { return childState(pid) == 'G'; }, std::chrono::milliseconds(300)));
    auto launch = std::async(std::launch::async, [] {
        process_linux later;
        return later.start("/bin/sleep", {"30"});
    });
    const bool launched = launch.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
    group.thaw();
    EXPECT_TRUE(launched) << "a launch waited for a child stuck in the kernel";
    EXPECT_TRUE(launch.get());
    // Once it can die it is reaped like any other.
    EXPECT_TRUE(waitFor([&] { return childState(pid) == 'G'; }, std::chrono::seconds(5))) << childState(pid);
    EXPECT_FALSE(stuck.isRunning());
}

TEST_F(ProcessTest, AtExitAChildThatCannotDieDelaysTheExitABoundedTime) {
    const std::string why = FrozenGroup::unavailableReason();
    if (!why.empty()) GTEST_SKIP() << why;
    FrozenGroup group;
    testkit::Child helper;
    helper.pipeStdin();
    ASSERT_TRUE(helper.start({KR_PROCESS_EXIT_HELPER, "--hold"}));
    ASSERT_TRUE(helper.waitForOutput("\n", std::chrono::seconds(10))) << helper.err();
    const int pid = std::atoi(helper.out().c_str());
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(group.freeze(pid));
    helper.closeInPipe();
    // A grace, then the kill and as long again for the child to die.
    EXPECT_TRUE(helper.wait(ChildReaper::kExitGrace * 2 + std::chrono::seconds(5)))
        << "the exit waited for a child stuck in the kernel";
    group.thaw();
    EXPECT_TRUE(helper.wait(std::chrono::seconds(10)));
    EXPECT_EQ(helper.exitCode(), 0);
}

TEST_F(ProcessTest, DestroyingTheObjectOrStartingAgainEndsTheChild) {
    // The pids live outside the block because the second one is checked after the object is gone.
    int first = 0;
    int second = 0;
    {
        process_linux p;
        ASSERT_TRUE(p.start("/bin/sleep", {"30"}));
        first = p.lastPid();
        // A second start on the same object has to end the first child. From here on lastPid and
        // isRunning speak of the new one.
        ASSERT_TRUE(p.start("/bin/sleep", {"30"}));
        second = p.lastPid();
        ASSERT_NE(first, second);
        EXPECT_TRUE(waitFor([&] { return childState(first) == 'G'; }, std::chrono::seconds(3)))
            << "an earlier child must not be left running unseen";
        EXPECT_TRUE(p.isRunning());
    }
    EXPECT_TRUE(waitFor([&] { return childState(second) == 'G'; }, std::chrono::seconds(3)));
}

// A start runs on a session's thread: it hands an earlier child that
// ignores the request to end over to the reaper instead of waiting for it.
TEST_F(ProcessTest, StartingAgainDoesNotWaitForAnEarlierChildThatIgnoresTheEnd) {
    process_linux p;
    const std::string ready = dir + "/ready";
    ASSERT_TRUE(p.start(kPython, {"-c",
                                  "import signal,sys,time\nsignal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                                  "open(sys.argv[1],'w').close()\ntime.sleep(60)",
                                  ready}));
    const int first = p.lastPid();
    ASSERT_TRUE(waitFor([&] { return access(ready.c_str(), F_OK) == 0; }, std::chrono::seconds(10)));
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(p.start("/bin/sleep", {"30"}));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1)) << "must not wait";
    EXPECT_NE(childState(first), 'G') << "still within its grace";
    EXPECT_TRUE(waitFor([&] { return childState(first) == 'G'; }, ChildReaper::kGrace + std::chrono::seconds(3)));
    EXPECT_TRUE(p.isRunning());
}

TEST_F(ProcessTest, ChildInheritsNoDescriptorAboveTwoAndNoIgnoredSignals) {
    // A listening socket and a plain file, neither close-on-exec.
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(sock, 4), 0);
    int file = open((dir + "/f").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(file, 0);
    // F_DUPFD takes the lowest free number from 200 up and leaves close-on-exec off, so a launcher
    // that closes only the low descriptors is caught too.
    int high = fcntl(file, F_DUPFD, 200);
    ASSERT_GE(high, 200);

    // Ignored signals and the blocked mask both survive exec. SIGPIPE is ignored and SIGUSR1
    // blocked here, so the child starts clear of them only if the launcher resets both.
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    struct sigaction oldPipe {};
    sigaction(SIGPIPE, &ign, &oldPipe);
    sigset_t block, oldMask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &block, &oldMask);

    process_linux p;
    bool started = p.start("/bin/sleep", {"30"});

    // Everything is put back before the ASSERT below, which returns from the test on failure and
    // would otherwise leave the changed signals and open descriptors to later tests.
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    sigaction(SIGPIPE, &oldPipe, nullptr);
    close(sock);
    close(file);
    close(high);
    ASSERT_TRUE(started);

    // The child's own start-up may hold a file for a moment (the C library
    // reads its locale files); an inherited descriptor would stay for good.
    const std::string fdDir = "/proc/" + std::to_string(p.lastPid()) + "/fd";
    // Kept outside the lambda so that the failure message can print the last listing seen.
    std::vector<std::string> fds;
    auto onlyStandard = [&] {
        fds.clear();
        DIR* d = opendir(fdDir.c_str());
        if (d == nullptr) return false;
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") fds.push_back(n);
        }
        closedir(d);
        std::sort(fds.begin(), fds.end());
        return fds == std::vector<std::string>{"0", "1", "2"};
    };
    EXPECT_TRUE(waitFor(onlyStandard, std::chrono::seconds(5))) << ::testing::PrintToString(fds);

    std::string status = readFile("/proc/" + std::to_string(p.lastPid()) + "/status");
    // Signals 32 and 33 belong to the C library, which keeps them to itself.
    const unsigned long long libcSignals = 0x180000000ULL;
    // Bits 31 and 32 are signals 32 and 33, together 0x80000000 + 0x100000000 = 0x180000000. They
    // are masked out and the remaining bits must be zero.
    EXPECT_EQ(statusMask(status, "SigBlk") & ~libcSignals, 0u) << status;
    EXPECT_EQ(statusMask(status, "SigIgn") & ~libcSignals, 0u) << status;
}

TEST_F(ProcessTest, StartFailuresReportFalseWithErrno) {
    const std::string plain = dir + "/notexec";
    // The temporary stream closes at the end of this statement, so the file is complete on disk.
    // It is created without execute permission, which is what makes its start fail with EACCES.
    std::ofstream(plain) << "#!/bin/sh\nexit 0\n";
    struct Case {
        std::string path;
        int err;
    } cases[] = {{dir + "/missing", ENOENT}, {plain, EACCES}, {dir, EACCES}};
    for (const auto& c : cases) {
        process_linux p;
        // Cleared for each case, so a value left by the case before cannot pass for this one.
        errno = 0;
        EXPECT_FALSE(p.start(c.path, {})) << c.path;
        EXPECT_EQ(errno, c.err) << c.path;
        EXPECT_FALSE(p.isRunning()) << c.path;
    }
}

TEST_F(ProcessTest, ManyChildrenLeaveNoZombieAndSigchldStaysDefault) {
    std::vector<int> pids;
    // Mixes lifetimes and ways to end: i = 0 is short and terminated, 1 is long and ended by its
    // destructor, 2 is short and left to its destructor, 3 is long and terminated.
    for (int i = 0; i < 20; ++i) {
        auto p = process_base::createProcess();
        // "sleep 0" may already be gone when start looks: only the long ones must run.
        const bool running = p->start("/bin/sleep", {i % 2 ? "30" : "0"});
        if (i % 2) {
            ASSERT_TRUE(running);
        }
        // createProcess hands out the base type, while lastPid is called on process_linux, hence
        // the cast. The pid is saved because the object dies at the end of each round.
        pids.push_back(static_cast<process_linux*>(p.get())->lastPid());
        if (i % 3 == 0) p->terminate();
        // i % 3 != 0: the object goes while its child may still run.
    }
    for (int pid : pids) {
        EXPECT_TRUE(waitFor([&] { return childState(pid) == 'G'; }, std::chrono::seconds(5))) << pid;
    }
    struct sigaction cur {};
    sigaction(SIGCHLD, nullptr, &cur);
    // With SIGCHLD ignored the kernel would discard exit statuses, and waits elsewhere in the
    // process, such as pclose, would fail.
    EXPECT_NE(cur.sa_handler, SIG_IGN);
    // A child reaped through its own object leaves the reaper's entry until
    // the reaper's next sweep; only a lasting entry is a leak.
    EXPECT_TRUE(waitFor([] { return ChildReaper::shared()->pending() == 0u; }, std::chrono::seconds(5)))
        << ChildReaper::shared()->pending();
}

}  // namespace
