#include "agent_against_fake.hpp"

#include <csignal>
#include <exception>

#include <boost/json/parse.hpp>

#include "korvel/zarv_commander.pb.h"
#include "support/eventually.hpp"
#include "support/reserved_port.hpp"

#ifndef VELDER_AGENT_PATH
#error "VELDER_AGENT_PATH must name the built agent"
#endif

namespace velder::e2e {

using namespace std::chrono_literals;

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + part.size())) ++n;
    return n;
}

AgentAgainstFake::AgentAgainstFake(const fakecp::FakeControlPlane& fake, const std::vector<std::string>& extra_args,
                                   const std::map<std::string, std::string>& extra_env)
    : port_(support::held_port()), proxy_port_(0) {
    // A proxy port the test names itself (one taken on purpose) is used as given.
    for (std::size_t i = 0; i + 1 < extra_args.size(); ++i) {
        if (extra_args[i] == "--http-server-port") proxy_port_ = static_cast<std::uint16_t>(std::stoi(extra_args[i + 1]));
    }
    const bool own_proxy_port = proxy_port_ == 0;
    if (own_proxy_port) proxy_port_ = support::held_port();
    const std::string ca = fake.ca_file().string();
    std::vector<std::string> agent = {VELDER_AGENT_PATH,
                                      "--mostrin-url",
                                      fake.mostrin_url(),
                                      "--trusted-issuer-domains",
                                      "korvel.test",
                                      "--root-store-filepath",
                                      ca,
                                      "--service-port",
                                      std::to_string(port_),
                                      "--metrics-enabled=false"};
    if (own_proxy_port) {
        agent.push_back("--http-server-port");
        agent.push_back(std::to_string(proxy_port_));
    }
    agent.insert(agent.end(), extra_args.begin(), extra_args.end());
    auto env = extra_env;
    env["KORVEL_LOG_DIR"] = logs_.path().string();
    env["SSL_CERT_FILE"] = ca;
    child_.emplace(fakecp::private_hosts_command(fake.hosts_file(), agent), clean_environment(env), logs_.path());
}

AgentAgainstFake::~AgentAgainstFake() {
    if (stopped_) return;
    child_->signal(SIGTERM);
    child_->wait(30s);
}

std::string AgentAgainstFake::health() const {
    auto reply = curl("GET", port_, "/health");
    if (reply.status != 200) return {};
    try {
        return std::string(boost::json::parse(reply.body).as_object().at("status").as_string());
    } catch (const std::exception&) {
        return "unreadable: " + reply.body;
    }
}

bool AgentAgainstFake::flush_events() const { return curl("POST", port_, "/flush-events").status == 200; }

bool AgentAgainstFake::wait_for_health(const std::string& status, std::chrono::milliseconds timeout) const {
    return support::eventually([&] { return health() == status; }, timeout, 100ms);
}

std::string AgentAgainstFake::log() const { return read_file(logs_.path() / "log"); }

bool AgentAgainstFake::wait_for_log(const std::string& part, std::size_t count,
                                    std::chrono::milliseconds timeout) const {
    return support::eventually([&] { return count_of(log(), part) >= count; }, timeout, 100ms);
}

std::optional<int> AgentAgainstFake::stop() {
    stopped_ = true;
    child_->signal(SIGTERM);
    return child_->wait(30s);
}

std::string AgentAgainstFake::stderr_text() const { return child_->stderr_text(); }

std::vector<boost::json::object> reported_events(fakecp::FakeControlPlane& fake) {
    std::vector<boost::json::object> out;
    for (const auto& call : fake.commander().calls(fakecp::Rpc::ReportEvents)) {
        const auto batch = boost::json::parse(call.request_as<korvel::EventRequests>().events()).as_object();
        for (const auto& e : batch.at("events").as_array()) out.push_back(e.as_object());
    }
    return out;
}

bool private_hosts_available(const fakecp::FakeControlPlane& fake, std::string& why) {
    auto r = run(fakecp::private_hosts_command(fake.hosts_file(), {"true"}), clean_environment({}));
    why = r.err;
    return r.status == 0;
}

}  // namespace velder::e2e
