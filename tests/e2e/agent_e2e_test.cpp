// The built agent, run as a process: its command line, its start-up lines,
// its health endpoint, and the two ways to stop it.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "agent_process.hpp"
#include "support/reserved_port.hpp"

#ifndef VELDER_AGENT_PATH
#error "VELDER_AGENT_PATH must name the built agent"
#endif

namespace velder::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kAgent = VELDER_AGENT_PATH;

// "2025-08-26T09:14:03.042117Z ": the start of a log record.
bool starts_record(const std::string& line) {
    const std::string shape = "dddd-dd-ddTdd:dd:dd.ddddddZ ";
    if (line.size() < shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const bool ok = shape[i] == 'd' ? (line[i] >= '0' && line[i] <= '9') : line[i] == shape[i];
        if (!ok) return false;
    }
    return true;
}

bool is_hex40(const std::string& text) {
    if (text.size() != 40) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// The log's records: each starts with a timestamp; the start-up arguments
// continue over several lines.
std::vector<std::string> log_records(const std::string& log) {
    std::vector<std::string> records;
    std::size_t pos = 0;
    while (pos < log.size()) {
        std::size_t end = log.find('\n', pos);
        if (end == std::string::npos) end = log.size();
        std::string line = log.substr(pos, end - pos);
        if (starts_record(line) || records.empty()) {
            records.push_back(line);
        } else {
            records.back() += "\n" + line;
        }
        pos = end + 1;
    }
    return records;
}

std::vector<std::string> records_with(const std::vector<std::string>& records, const std::string& part) {
    std::vector<std::string> out;
    for (const auto& r : records) {
        if (r.find(part) != std::string::npos) out.push_back(r);
    }
    return out;
}

// The error records, less the registration's retries: with the Mostrin
// unreachable there is never a token, and each attempt says so at error.
std::vector<std::string> error_records(const std::vector<std::string>& records) {
    std::vector<std::string> out;
    for (const auto& r : records_with(records, " ERROR ")) {
        if (r.find("Registration failed. Will attempt to register again.") == std::string::npos) out.push_back(r);
    }
    return out;
}

// Positions of `messages` (each the end of a record) in the log, in order.
void expect_in_order(const std::vector<std::string>& records, const std::vector<std::string>& messages) {
    std::size_t from = 0;
    for (const auto& m : messages) {
        bool found = false;
        for (std::size_t i = from; i < records.size(); ++i) {
            if (records[i].size() >= m.size() && records[i].compare(records[i].size() - m.size(), m.size(), m) == 0) {
                from = i + 1;
                found = true;
                break;
            }
        }
        EXPECT_TRUE(found) << "missing, or out of order: " << m;
    }
}

struct RunningAgent {
    // Runs in a folder of its own; `dotenv` is written there as ".env".
    explicit RunningAgent(std::vector<std::string> extra_args, const std::string& dotenv = "") : port(reserved.port()) {
        // Metrics off: agents of parallel tests would all want port 9099.
        std::vector<std::string> argv = {kAgent, "--mostrin-url", "http://127.0.0.1:9", "--service-port",
                                          std::to_string(port), "--metrics-enabled=false"};
        argv.insert(argv.end(), extra_args.begin(), extra_args.end());
        if (!dotenv.empty()) std::ofstream(cwd.path() / ".env") << dotenv;
        child.emplace(argv, clean_environment({{"KORVEL_LOG_DIR", logs.path().string()}}), logs.path(), cwd.path());
    }

    // Waits until GET /health answers.
    HttpReply wait_until_serving() {
        HttpReply reply;
        for (int i = 0; i < 300; ++i) {
            reply = curl("GET", port, "/health");
            if (reply.status == 200) return reply;
            if (child->wait(0ms)) break;
            std::this_thread::sleep_for(50ms);
        }
        ADD_FAILURE() << "the agent never served /health; stderr: " << child->stderr_text();
        return reply;
    }

    std::vector<std::string> records() const { return log_records(read_file(logs.path() / "log")); }

    TempDir logs;
    TempDir cwd;
    support::ReservedPort reserved;  // until the agent has bound it
    std::uint16_t port;
    std::optional<Child> child;
};

const std::vector<std::string> kStartupLines = {
    "INFO korvel_velder - Korvel Velder v1.25.3544 starting.",
    "INFO korvel_velder - Korvel Velder deployment model: None",
    "INFO korvel_velder::shutdown_handling - Starting shutdown handler.",
    "INFO korvel_velder - Starting the expired cached policies purge thread",
};
const std::vector<std::string> kStopLines = {
    "Received shutdown request.",
    "Flushing events.",
    "Terminating now.",
};

TEST(AgentCommandLine, HelpAndVersionGoToStandardOutput) {
    auto env = clean_environment({});
    auto help = run({kAgent, "--help"}, env);
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--mostrin-url"), std::string::npos) << help.out;
    EXPECT_EQ(help.err, "");

    auto version = run({kAgent, "--version"}, env);
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "Korvel Velder 1.25.3544\n");
    EXPECT_EQ(version.err, "");
}

TEST(AgentCommandLine, BadOptionsGoToStandardErrorWithStatusTwoAndNoLog) {
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"},
        {},  // --mostrin-url is required
        {"--mostrin-url", "http://127.0.0.1:9", "--service-port", "not-a-port"},
        {"--mostrin-url", "not a url"},
    };
    for (const auto& extra : cases) {
        TempDir logs;
        std::vector<std::string> argv = {kAgent};
        argv.insert(argv.end(), extra.begin(), extra.end());
        auto r = run(argv, clean_environment({{"KORVEL_LOG_DIR", logs.path().string()}}));
        SCOPED_TRACE(r.err);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err, "");
        EXPECT_FALSE(std::filesystem::exists(logs.path() / "log"));
    }
}

// A `.env` file is loaded after the options were read: it never sets one.
TEST(AgentRun, ServesHealthAndStopsCleanlyOnSigterm) {
    VELDER_E2E_REQUIRE_PRIVATE_NETWORK();
    RunningAgent agent({}, "KORVEL_METRICS_PORT=4242\nKORVEL_ENABLE_HTTP_SHUTDOWN=true\n");
    HttpReply health = agent.wait_until_serving();
    const std::string prefix = R"({"status":"Unregistered","version":"1.25.3544","gitSHA":")";
    ASSERT_EQ(health.body.rfind(prefix, 0), 0u) << health.body;
    ASSERT_EQ(health.body.size(), prefix.size() + 42) << health.body;
    EXPECT_TRUE(is_hex40(health.body.substr(prefix.size(), 40))) << health.body;
    EXPECT_EQ(health.body.substr(prefix.size() + 40), "\"}");
    EXPECT_EQ(curl("POST", agent.port, "/quit").status, 404) << "the .env must not enable /quit";

    agent.child->signal(SIGTERM);
    EXPECT_EQ(agent.child->wait(30s), std::optional<int>(0)) << agent.child->stderr_text();

    const auto records = agent.records();
    expect_in_order(records, kStartupLines);
    const auto args = records_with(records, "Korvel Velder startup arguments:\n{");
    ASSERT_EQ(args.size(), 1u);
    EXPECT_NE(args[0].find("\"service_port\": " + std::to_string(agent.port)), std::string::npos);
    EXPECT_NE(args[0].find("\"metrics_port\": 9099,"), std::string::npos);
    EXPECT_NE(args[0].find("\"enable_http_shutdown\": false,"), std::string::npos);
    std::vector<std::string> stop = {"Received a stop command from the Service Control Manager."};
    stop.insert(stop.end(), kStopLines.begin(), kStopLines.end());
    expect_in_order(records, stop);
    EXPECT_TRUE(error_records(records).empty());
    EXPECT_EQ(agent.child->stderr_text(), "");
}

TEST(AgentRun, HttpQuitStopsCleanlyWhenEnabled) {
    VELDER_E2E_REQUIRE_PRIVATE_NETWORK();
    RunningAgent agent({"--enable-http-shutdown"});
    agent.wait_until_serving();
    EXPECT_EQ(curl("POST", agent.port, "/quit").status, 200);
    EXPECT_EQ(agent.child->wait(30s), std::optional<int>(0)) << agent.child->stderr_text();

    const auto records = agent.records();
    std::vector<std::string> stop = {"Received HTTP shutdown request"};
    stop.insert(stop.end(), kStopLines.begin(), kStopLines.end());
    expect_in_order(records, stop);
    EXPECT_TRUE(records_with(records, "Received a stop command").empty());
    EXPECT_TRUE(error_records(records).empty());
}

// A taken service port ends the agent with status 1 and exactly one error
// line; with the log level off, nothing is written.
TEST(AgentRun, TakenServicePortExitsWithOneErrorLine) {
    VELDER_E2E_REQUIRE_PRIVATE_NETWORK();
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const std::string port = std::to_string(taken.local_endpoint().port());

    for (const char* level : {"info", "off"}) {
        SCOPED_TRACE(level);
        TempDir logs;
        auto r = run({kAgent, "--mostrin-url", "http://127.0.0.1:9", "--service-port", port, "--log-level", level},
                     clean_environment({{"KORVEL_LOG_DIR", logs.path().string()}}));
        EXPECT_EQ(r.status, 1) << r.err;
        const std::string log = read_file(logs.path() / "log");
        ASSERT_TRUE(std::filesystem::exists(logs.path() / "log"));
        const auto errors = error_records(log_records(log));
        if (std::string(level) == "off") {
            EXPECT_EQ(log, "");
            continue;
        }
        ASSERT_EQ(errors.size(), 1u) << log;
        EXPECT_NE(errors[0].find("ERROR korvel_velder - The Windows Service encountered a non-recoverable error: "
                                 "Unable to bind to service port: "),
                  std::string::npos)
            << errors[0];
        EXPECT_TRUE(records_with(log_records(log), "Received shutdown request.").empty());
    }
}

}  // namespace
}  // namespace velder::e2e
