#include "agent_against_fake.hpp"

#include <algorithm>
#include <csignal>
#include <exception>
#include <string>

#include <boost/json/parse.hpp>

#include "korvel/zarv_commander.pb.h"
#include "support/eventually.hpp"
#include "support/reserved_port.hpp"

#ifndef VELDER_AGENT_PATH
#error "VELDER_AGENT_PATH must name the built agent"
#endif

namespace velder::e2e {

using namespace std::chrono_literals;

AgentAgainstFake::AgentAgainstFake(const fakecp::FakeControlPlane& fake, const std::vector<std::string>& extra_args,
                                   const std::map<std::string, std::string>& extra_env,
                                   const fakecp::PrivateHostView& host_view)
    : port_(support::held_port()), proxy_port_(support::held_port()) {
    const std::string ca = fake.ca_file().string();
    std::vector<std::string> agent = {VELDER_AGENT_PATH,
                                      "--mostrin-url",
                                      fake.mostrin_url(),
                                      "--trusted-issuer-domains",
                                      "korvel.test",
                                      "--root-store-filepath",
                                      ca,
                                      "--service-port",
                                      std::to_string(port_)};
    // A proxy port of the test's own choosing (an option or the variable) wins.
    if (const auto named = extra_env.find("KORVEL_HTTP_SERVER_PORT"); named != extra_env.end()) {
        proxy_port_ = static_cast<std::uint16_t>(std::stoi(named->second));
    } else if (const auto option = std::find(extra_args.begin(), extra_args.end(), "--http-server-port");
               option != extra_args.end() && option + 1 != extra_args.end()) {
        proxy_port_ = static_cast<std::uint16_t>(std::stoi(*(option + 1)));
    } else {
        agent.insert(agent.end(), {"--http-server-port", std::to_string(proxy_port_)});
    }
    if (std::find(extra_args.begin(), extra_args.end(), "--metrics-port") == extra_args.end())
        agent.push_back("--metrics-enabled=false");
    agent.insert(agent.end(), extra_args.begin(), extra_args.end());
    auto env = extra_env;
    env["KORVEL_LOG_DIR"] = logs_.path().string();
    env["SSL_CERT_FILE"] = ca;
    child_.emplace(fakecp::private_hosts_command(fake.hosts_file(), host_view, agent), clean_environment(env), logs_.path());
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

std::optional<int> AgentAgainstFake::stop(std::chrono::milliseconds limit) {
    stopped_ = true;
    child_->signal(SIGTERM);
    return child_->wait(limit);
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

korvel::CommandResponse command(int number) {
    korvel::CommandResponse c;
    c.set_command(static_cast<korvel::Command>(number));
    return c;
}

bool private_hosts_available(const fakecp::FakeControlPlane& fake, std::string& why) {
    auto r = run(fakecp::private_hosts_command(fake.hosts_file(), {"true"}), clean_environment({}));
    why = r.err;
    return r.status == 0;
}

}  // namespace velder::e2e
