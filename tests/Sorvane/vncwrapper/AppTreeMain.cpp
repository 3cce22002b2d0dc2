// Test entry point that runs the tests from inside an application tree, so
// that the launchers find the fake sibling programs exactly where the agent
// looks for them: <tree>/Test.app/Contents/MacOS/<this test> and the fakes
// under Contents/Resources/<name>.app/Contents/{Macos,MacOS}/<name>.

#include "LauncherTestSupport.h"

#include "vncwrapper/AgentBase.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

namespace fs = std::filesystem;

namespace {

const char* kTreeVar = "KR_TEST_APP_TREE";

void install(const fs::path& from, const fs::path& dir, const std::string& name) {
    fs::create_directories(dir);
    fs::copy_file(from, dir / name, fs::copy_options::overwrite_existing);
    fs::permissions(dir / name, fs::perms(0755));
    fs::copy_file(launcher_test::fakesDir() / "fake_common.py", dir / "fake_common.py",
                  fs::copy_options::overwrite_existing);
}

int enterTree(int argc, char** argv) {
    char tmpl[] = "/tmp/launcher_app.XXXXXX";
    if (!mkdtemp(tmpl)) {
        std::perror("mkdtemp");
        return 2;
    }
    const fs::path contents = fs::path(tmpl) / "Test.app" / "Contents";
    const fs::path exe = contents / "MacOS" / fs::read_symlink("/proc/self/exe").filename();
    fs::create_directories(exe.parent_path());
    fs::copy_file("/proc/self/exe", exe);
    fs::permissions(exe, fs::perms(0755));
    for (const auto& p : launcher_test::programs()) {
        const fs::path target = contents / p.relative;
        install(launcher_test::fakesDir() / p.fake, target.parent_path(), target.filename().string());
    }
    setenv(kTreeVar, tmpl, 1);
    execv(exe.c_str(), argv);
    std::perror("execv");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const char* tree = std::getenv(kTreeVar);
    if (!tree) {
        return enterTree(argc, argv);
    }
    // Anything the agent writes under HOME stays in the tree.
    const fs::path home = fs::path(tree) / "home";
    fs::create_directories(home);
    setenv("HOME", home.c_str(), 1);
    // Test processes that start in the same millisecond must not draw the
    // same ports: seed once the way the agent does, then mix in the pid.
    CAgentBase::GetRandomPort();
    launcher_test::reseed();
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    std::error_code ec;
    fs::remove_all(tree, ec);
    return rc;
}
