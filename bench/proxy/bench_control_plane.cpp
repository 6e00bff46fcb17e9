// The control plane of one benchmarked agent: the tests' fake control plane,
// answering GetPolicy with a directive that injects the benchmark's header
// for either origin (cached through `cache-control: max-age`), GetCredentials
// with the header's value, GetCertificate by signing the agent's CSR with the
// benchmark's interception CA, and ReportEvents with OK (after
// BENCH_REPORT_DELAY_MS milliseconds when set: a control plane further away).
//
//   bench_control_plane READY_FILE WATCH_PID
//
// Environment (from the harness): BENCH_CA_CERT, BENCH_CA_KEY,
// BENCH_ORIGIN_CA, BENCH_ORIGIN_HTTP, BENCH_ORIGIN_TLS, BENCH_INJECT_NAME,
// BENCH_INJECT_VALUE. Once serving it writes READY_FILE (shell assignments:
// CP_MOSTRIN_URL, CP_HOSTS, CP_CA, CP_TRUST, CP_PID) and runs until WATCH_PID is
// gone or it gets SIGTERM/SIGINT; then the fake's folder is removed.
//
// The access events it receives are counted, not kept: READY_FILE's folder
// gets control-plane.stats, rewritten as they come and at the end, with the
// shell assignments EVENTS (all), REQUEST_EVENTS ("http.request"),
// RESPONSE_EVENTS ("http.response") and REPORT_CALLS. SIGUSR1 takes the
// command service down (calls in flight fail, the port closes) and SIGUSR2
// brings it back on the same port: an outage of the control plane.
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "korvel/zarv_commander.pb.h"
#include "support/fake_control_plane/fake_control_plane.hpp"
#include "support/fake_control_plane/test_pki.hpp"

namespace {

using namespace velder::fakecp;

std::string env_or_throw(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') throw std::runtime_error(std::string("environment variable unset: ") + name);
    return v;
}

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

int port_of(const std::string& host_port) { return std::stoi(host_port.substr(host_port.rfind(':') + 1)); }
std::string host_of(const std::string& host_port) { return host_port.substr(0, host_port.rfind(':')); }

struct Origins {
    std::string http;  // host:port
    std::string tls;
    std::string inject_name;
};

// The directive for the request's target: forward to the origin with the
// header injected from credential CREDENTIAL; TLS from the workload is
// decrypted when the target is the TLS origin.
std::string directive_for(const std::string& client_request, const Origins& o) {
    int target_port = 0;
    std::string target_host;
    try {
        const auto network = boost::json::parse(client_request).as_object().at("network").as_object();
        target_port = static_cast<int>(network.at("targetPort").to_number<std::int64_t>());
        target_host = std::string(network.at("targetHost").as_string());
    } catch (const std::exception&) {
    }
    const bool tls = target_port == port_of(o.tls);
    const std::string host = target_host.empty() ? host_of(tls ? o.tls : o.http) : target_host;
    boost::json::object header{{o.inject_name, "$CREDENTIAL"}, {"action", "replace"}};
    boost::json::object endpoint{{"applicationProtocol", "HTTP"},
                                 {"tls", tls},
                                 {"transportProtocol", "TCP"},
                                 {"host", host},
                                 {"port", target_port != 0 ? target_port : port_of(o.http)}};
    boost::json::object directive{
        {"version", "1.0.0"},
        {"id", "5b0c6a4e-bench-4c1e-9d1e-000000000001"},
        {"issuedAt", "2026-01-01T00:00:00Z"},
        {"expirationTime", "2099-01-01T00:00:00Z"},
        {"clientWorkload", {{"id", "bench-client"}, {"name", "bench_client"}, {"tls", tls}}},
        {"targetWorkload",
         {{"id", "bench-origin"},
          {"name", "bench_origin"},
          {"serviceEndpoint", endpoint},
          {"filters", {{"inject", {{"http", {{"headers", boost::json::array{header}}}}}}}},
          {"action", "forward"}}},
    };
    return boost::json::serialize(directive);
}

// Every credential the request names, each with the header's value.
std::string credentials_for(const std::string& credentials_request, const std::string& value) {
    boost::json::array out;
    try {
        // Named: a range-for keeps only the last temporary of its range alive.
        const boost::json::value request = boost::json::parse(credentials_request);
        for (const auto& name : request.as_object().at("credentials").as_array())
            out.push_back(boost::json::object{{"name", name.as_string()}, {"value", value}});
    } catch (const std::exception&) {
    }
    return boost::json::serialize(boost::json::object{{"version", "1.0.0"}, {"credentials", out}});
}

struct BatchCounts {
    std::uint64_t events = 0, requests = 0, responses = 0;
};

// The events of a batch's text, and of them the HTTP requests and
// responses, in one pass. The key is found with memmem: a search that
// stops at every quote of the JSON (as std::string::find does, on the
// needle's first character) cost about 150 µs a batch of 50, more than
// the agent's own share of the call, and every answer waited for it.
BatchCounts count_events(std::string_view text) {
    static constexpr std::string_view kKey = "\"eventType\":";
    BatchCounts c;
    const char* at = text.data();
    const char* const end = text.data() + text.size();
    while (const void* hit = ::memmem(at, static_cast<std::size_t>(end - at), kKey.data(), kKey.size())) {
        ++c.events;
        at = static_cast<const char*>(hit) + kKey.size();
        const std::string_view rest(at, static_cast<std::size_t>(end - at));
        if (rest.starts_with("\"http.request\"")) {
            ++c.requests;
        } else if (rest.starts_with("\"http.response\"")) {
            ++c.responses;
        }
    }
    return c;
}

struct EventCounts {
    std::atomic<std::uint64_t> events{0}, requests{0}, responses{0}, calls{0};
};

void write_stats(const std::filesystem::path& path, const EventCounts& c) {
    const auto tmp = path.string() + ".tmp";
    {
        std::ofstream out(tmp);
        out << "EVENTS=" << c.events << "\nREQUEST_EVENTS=" << c.requests << "\nRESPONSE_EVENTS=" << c.responses
            << "\nREPORT_CALLS=" << c.calls << "\n";
    }
    std::error_code ignored;
    std::filesystem::rename(tmp, path, ignored);
}

void write_ready_file(const std::string& path, const FakeControlPlane& fake, const std::string& trust) {
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp);
        out << "CP_MOSTRIN_URL='" << fake.mostrin_url() << "'\n"
            << "CP_HOSTS='" << fake.hosts_file().string() << "'\n"
            << "CP_CA='" << fake.ca_file().string() << "'\n"
            << "CP_TRUST='" << trust << "'\n"
            << "CP_PID=" << ::getpid() << "\n";
        if (!out) throw std::runtime_error("cannot write " + tmp);
    }
    std::filesystem::rename(tmp, path);
}

int run(const std::string& ready_file, pid_t watched) {
    const TestCa ca = TestCa::from_pem(read_text(env_or_throw("BENCH_CA_CERT")), read_text(env_or_throw("BENCH_CA_KEY")));
    const Origins origins{env_or_throw("BENCH_ORIGIN_HTTP"), env_or_throw("BENCH_ORIGIN_TLS"),
                          env_or_throw("BENCH_INJECT_NAME")};
    const std::string inject_value = env_or_throw("BENCH_INJECT_VALUE");
    const std::string origin_ca = read_text(env_or_throw("BENCH_ORIGIN_CA"));

    FakeControlPlane fake;
    auto& cp = fake.commander();
    cp.set_responder(Rpc::GetPolicy, [origins](const GrpcCall& call) {
        return FakeControlPlane::policy_reply(
            directive_for(call.request_as<korvel::PolicyRequest>().client_request(), origins), 3600);
    });
    cp.set_responder(Rpc::GetCredentials, [inject_value](const GrpcCall& call) {
        korvel::CredentialsResponse credentials;
        credentials.set_credentials(
            credentials_for(call.request_as<korvel::CredentialsRequest>().credentials_request(), inject_value));
        return GrpcReply::message(credentials).trailer("cache-control", "max-age=3600");
    });
    cp.set_responder(Rpc::GetCertificate,
                     [&ca](const GrpcCall& call) { return FakeControlPlane::certificate_reply(ca, call); });
    auto counts = std::make_shared<EventCounts>();
    const char* delay_text = std::getenv("BENCH_REPORT_DELAY_MS");
    const std::chrono::milliseconds report_delay(delay_text != nullptr ? std::atol(delay_text) : 0);
    // Answered as they come: the reporter sends its batches one after another.
    cp.set_quick_responder(Rpc::ReportEvents, [counts, report_delay](const GrpcCall& call) {
        const auto request = call.request_as<korvel::EventRequests>();
        const BatchCounts batch = count_events(request.events());
        counts->events += batch.events;
        counts->requests += batch.requests;
        counts->responses += batch.responses;
        ++counts->calls;
        return GrpcReply::message(korvel::EventResponse()).after(report_delay);
    }, /*recorded=*/false);
    const auto stats = std::filesystem::path(ready_file).parent_path() / "control-plane.stats";

    // The agent trusts the fake's CA for the control plane and the origin's
    // CA upstream, both through the system roots it reads at start-up.
    const auto trust = fake.folder() / "trust.pem";
    {
        std::ofstream out(trust, std::ios::binary);
        out << read_text(fake.ca_file().string()) << origin_ca;
    }
    write_ready_file(ready_file, fake, trust.string());

    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGUSR1);
    sigaddset(&stop_signals, SIGUSR2);
    const timespec poll{0, 200'000'000};
    for (;;) {
        const int got = sigtimedwait(&stop_signals, nullptr, &poll);
        // The other calls are recorded by the fake: dropped here.
        cp.clear_calls();
        write_stats(stats, *counts);
        if (got == SIGUSR1) {
            std::cerr << "bench_control_plane: command service down\n";
            cp.stop();
            continue;
        }
        if (got == SIGUSR2) {
            cp.start();
            std::cerr << "bench_control_plane: command service back\n";
            continue;
        }
        if (got > 0) break;
        if (::kill(watched, 0) != 0 && errno == ESRCH) break;
    }
    write_stats(stats, *counts);
    std::error_code ignored;
    std::filesystem::remove(ready_file, ignored);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: bench_control_plane READY_FILE WATCH_PID\n";
        return 2;
    }
    // Blocked before any thread starts, so that only the wait below takes them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGUSR1);
    sigaddset(&stop_signals, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    try {
        return run(argv[1], static_cast<pid_t>(std::atol(argv[2])));
    } catch (const std::exception& e) {
        std::cerr << "bench_control_plane: " << e.what() << "\n";
        return 1;
    }
}
