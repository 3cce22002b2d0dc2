#include "pump_client.h"
#include "test_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

PumpClient::PumpClient(int port, bool asNobody) {
    m_dir = testkit::makeTempDir("pump_client");
    ::chmod(m_dir.c_str(), 0777);
    fs::copy_file(fs::path(KR_SOURCE_DIR) / "tests/Sorvane/vncwrapper/fakes/pump_client.py", m_dir + "/pump_client.py");
    ::chmod((m_dir + "/pump_client.py").c_str(), 0755);
    ::mkfifo((m_dir + "/cmd").c_str(), 0666);
    ::chmod((m_dir + "/cmd").c_str(), 0666);
    std::string command = std::string(asNobody ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "") +
                          KR_PYTHON + " " + m_dir + "/pump_client.py " + std::to_string(port) + " " + m_dir +
                          "/cmd " + m_dir + "/out";
    m_thread = std::thread([command] { (void)std::system(command.c_str()); });
    waitFor([&] { return (m_fd = ::open((m_dir + "/cmd").c_str(), O_WRONLY | O_NONBLOCK)) >= 0; });
}

PumpClient::~PumpClient() {
    if (m_fd >= 0) {
        write("quit");
        ::close(m_fd);
    }
    m_thread.join();
    fs::remove_all(m_dir);
}

bool PumpClient::cmd(const std::string& line) {
    write(line);
    const std::string ack = "ack " + std::to_string(++m_commands);
    return waitFor([&] { return has(ack); });
}

bool PumpClient::has(const std::string& line) {
    for (const auto& l : lines())
        if (l == line) return true;
    return false;
}

std::vector<std::string> PumpClient::lines() {
    std::vector<std::string> out;
    std::ifstream in(m_dir + "/out");
    std::string l;
    while (std::getline(in, l)) out.push_back(l);
    return out;
}

std::vector<std::string> PumpClient::received(const std::string& k) {
    std::vector<std::string> out;
    const std::string prefix = k + " recv ";
    for (const auto& l : lines())
        if (l.rfind(prefix, 0) == 0) out.push_back(l.substr(prefix.size()));
    return out;
}

void PumpClient::write(const std::string& line) {
    std::string text = line + "\n";
    (void)!::write(m_fd, text.data(), text.size());
}
