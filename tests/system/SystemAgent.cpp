#include "SystemAgent.h"

#include "held_port.h"

#include <boost/filesystem.hpp>

#include <unistd.h>

namespace fs = boost::filesystem;

namespace {

const char* kDefaultCommand = R"({"cmdType":-1, "authKey":""})";

struct Program {
    const char* relative;  // under Contents/
    const char* fake;      // in the fakes folder
};

const Program kPrograms[] = {
    {"Resources/drellmont.app/Contents/Macos/drellmont", "fake_server.py"},
    {"Resources/tamblor.app/Contents/MacOS/tamblor", "fake_viewer.py"},
    {"Resources/pelliwick.app/Contents/MacOS/pelliwick", "fake_transfer.py"},
};

void install(const fs::path& from, const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to, fs::copy_option::overwrite_if_exists);
    fs::permissions(to, fs::perms(0755));
    // The shared module is copied beside each fake because Python looks for imports in the
    // script's own folder.
    fs::copy_file(from.parent_path() / "fake_common.py", to.parent_path() / "fake_common.py",
                  fs::copy_option::overwrite_if_exists);
}

}  // namespace

SystemAgent::SystemAgent(const std::string& name) : m_name(name), m_root(testkit::makeTempDir("system-" + name)) {
    layOut();
}

SystemAgent::~SystemAgent() {
    m_child.stop();
    testkit::removeTree(m_root);
}

void SystemAgent::layOut() {
    const fs::path contents = fs::path(m_root) / "KavlinRemote.app" / "Contents";
    fs::create_directories(contents / "MacOS");
    fs::create_directories(contents / "Resources");
    const fs::path exe = contents / "MacOS" / "KavlinRemote";
    // A hard link keeps the tree cheap; the agent finds its folders from
    // the path it was started by.
    if (::link(KR_AGENT_EXE, exe.c_str()) != 0) fs::copy_file(KR_AGENT_EXE, exe);
    for (const Program& p : kPrograms) install(fs::path(KR_FAKES_DIR) / p.fake, contents / p.relative);
    fs::create_directories(home());
    fs::create_directories(fakeDir());
}

void SystemAgent::writeIni() {
    // A plain listener alone ("port,"): the pages speak ws://.
    testkit::writeFile(m_root + "/KavlinRemote.app/Contents/Resources/serverset.ini",
                      "[set]\nversion=1.0.0.2\nserverport=127.0.0.1:" + std::to_string(m_port) + ",\n" + m_settings);
}

bool SystemAgent::start(std::chrono::milliseconds bound) {
    std::vector<std::string> env{"HOME=" + home(), "FAKE_DIR=" + fakeDir()};
    env.insert(env.end(), m_env.begin(), m_env.end());
    for (int attempt = 0; attempt < 4; ++attempt) {
        m_port = testkit::freePort();
        writeIni();
        const std::string exe = m_root + "/KavlinRemote.app/Contents/MacOS/KavlinRemote";
        std::vector<std::string> argv = m_launcher;
        argv.insert(argv.end(), {exe, kDefaultCommand});
        if (!m_child.start(argv, env)) return false;
        if (m_child.waitForOutput("serverstart success.", bound)) return true;
        // Only a port taken between the probe and the bind is worth a retry.
        if (m_child.out().find("websocket listen(") == std::string::npos) return false;
        m_child.stop();
    }
    return false;
}

std::string SystemAgent::log() const {
    std::string all;
    const fs::path dir = fs::path(home()) / "Kavlinremote";
    if (!fs::is_directory(dir)) return all;
    for (auto& e : fs::recursive_directory_iterator(dir))
        if (fs::is_regular_file(e.path()) && e.path().extension() == ".log") all += testkit::readFile(e.path().string());
    return all;
}

std::string SystemAgent::fakeLog(const std::string& program) const {
    const fs::path p = fs::path(fakeDir()) / (program + ".log");
    return fs::exists(p) ? testkit::readFile(p.string()) : std::string();
}
