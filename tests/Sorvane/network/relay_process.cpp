#include "relay_process.h"

#include <stdexcept>

namespace {

std::string relayScript() { return KR_RELAY_SCRIPT; }

}  // namespace

RelayProcess::RelayProcess(const std::vector<std::string>& args, const std::vector<std::string>& launcher) {
    // The launcher words come first, so a prefix such as "ip netns exec NS" runs the interpreter,
    // which in turn gets the script and then the relay's arguments.
    std::vector<std::string> argv = launcher;
    argv.insert(argv.end(), {KR_PYTHON, relayScript()});
    argv.insert(argv.end(), args.begin(), args.end());
    if (!m_child.start(argv)) {
        throw std::runtime_error("cannot start the test relay");
    }
    std::string line;
    // This line has to be consumed before any request is sent, or request() would take the port
    // line for its answer.
    if (!m_child.readLine(line, 20000)) {
        throw std::runtime_error("the test relay did not start");
    }
    Json::Value ports;
    Json::Reader().parse(line, ports);
    // A key missing from the object reads as null, which asInt() turns into 0, so a port of 0
    // means the relay did not name one.
    m_plainPort = ports["plain"].asInt();
    m_tlsPort = ports["tls"].asInt();
    m_dataPort = ports["data"].asInt();
    m_dataTlsPort = ports["data_tls"].asInt();
}

RelayProcess::~RelayProcess() {
    Json::Value quit;
    quit["op"] = "quit";
    request(quit);
    m_child.finish();
}

Json::Value RelayProcess::request(const Json::Value& req) {
    std::string line;
    Json::Value answer;
    // The order of the lines is all that ties an answer to its request here, so calls must not
    // overlap between threads. The answer is rebuilt on failure because a failed parse may leave
    // part of a value in it.
    if (!m_child.writeLine(req) || !m_child.readLine(line, 30000) || !Json::Reader().parse(line, answer)) {
        answer = Json::Value();
        answer["ok"] = false;
    }
    return answer;
}

void RelayProcess::setReply(const std::string& key, const std::string& text, const std::string& mode,
                            bool addresses) {
    Json::Value req;
    req["addresses"] = addresses;
    req["op"] = "reply";
    req["key"] = key;
    req["text"] = text;
    req["mode"] = mode;
    // The answer is read even though it is not used; left unread, it would be taken for the answer
    // to the next request.
    request(req);
}

bool RelayProcess::frame(const std::string& key, const std::string& to, int cmd, unsigned lParam,
                         const std::string& data, int lengthOverride) {
    Json::Value req;
    req["op"] = "frame";
    req["key"] = key;
    req["to"] = to;
    req["cmd"] = cmd;
    req["lparam"] = lParam;
    req["data_hex"] = toHex(data);
    // Only a negative value leaves the field out; 0 is a real override and is sent.
    if (lengthOverride >= 0) {
        req["length"] = lengthOverride;
    }
    return request(req)["ok"].asBool();
}

bool RelayProcess::waitCount(const char* op, const std::string& key, int count, double timeoutSeconds) {
    Json::Value req;
    req["op"] = op;
    req["key"] = key;
    req["count"] = count;
    req["timeout"] = timeoutSeconds;
    // The relay gets the timeout, while request() has its own limit on the read. If that limit
    // ends first, the result is false as well.
    return request(req)["ok"].asBool();
}

bool RelayProcess::waitFrames(const std::string& key, int count, double timeoutSeconds) {
    return waitCount("wait_frames", key, count, timeoutSeconds);
}

bool RelayProcess::waitMembers(const std::string& key, int count, double timeoutSeconds) {
    return waitCount("wait_members", key, count, timeoutSeconds);
}

bool RelayProcess::drop(const std::string& key, const std::string& who) {
    Json::Value req;
    req["op"] = "drop";
    req["key"] = key;
    req["who"] = who;
    return request(req)["ok"].asBool();
}

Json::Value RelayProcess::transcript(const std::string& key) {
    Json::Value req;
    req["op"] = "transcript";
    req["key"] = key;
    return request(req);
}

std::vector<RelayProcess::Frame> RelayProcess::frames(const std::string& key, const std::string& from) {
    std::vector<Frame> out;
    const Json::Value all = transcript(key);
    for (const auto& f : all["frames"]) {
        const std::string side = f["from"].asString();
        if (!from.empty() && side != from) continue;
        out.push_back({f["cmd"].asInt(), f["lparam"].asUInt(), fromHex(f["data_hex"].asString()), side});
    }
    return out;
}

std::string RelayProcess::toHex(const std::string& data) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    // The unsigned type keeps both indexes within 0 to 15: byte 0xAF gives digits 10 and 15, "af".
    // A negative char would index before the table.
    for (unsigned char c : data) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string RelayProcess::fromHex(const std::string& hex) {
    std::string out;
    // Writing the test as i + 1 < size keeps empty input from underflowing and drops an odd last
    // digit: "4a4" gives the single byte 0x4a. A pair such as "zz" makes std::stoi throw.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return out;
}
