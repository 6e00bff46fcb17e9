#include <thread>
#include "app/service_server.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/build_info.hpp"
#include "controlplane/connection_status.hpp"
#include "controlplane/registration_state.hpp"
#include "logging/capture.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"

extern char** environ;

namespace asio = boost::asio;
using namespace velder;
using namespace velder::app;
using namespace std::chrono_literals;
using runtime::block_on;
using runtime::Runtime;
using types::TerminationStrategy;

namespace {

// ---- curl as the peer -------------------------------------------------------

std::string run_capturing_stdout(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; spawned == 0 && (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    if (spawned == 0) waitpid(pid, nullptr, 0);
    return text;
}

struct HttpAnswer {
    int status = 0;  // 0: no answer
    std::string head;
    std::string body;

    std::optional<std::string> header(std::string name) const {
        std::string lower = head;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        const auto at = lower.find("\r\n" + name + ":");
        if (at == std::string::npos) return std::nullopt;
        const auto start = head.find_first_not_of(' ', at + name.size() + 3);
        return head.substr(start, head.find("\r\n", start) - start);
    }
};

// `curl -i` output: interim 1xx heads first, then the final head and the body.
HttpAnswer parse_curl_i(const std::string& out) {
    HttpAnswer a;
    for (std::size_t pos = 0;;) {
        const auto end = out.find("\r\n\r\n", pos);
        const auto space = out.find(' ', pos);
        if (end == std::string::npos || space > end) return a;
        a.status = std::stoi(out.substr(space + 1, 3));
        a.head = out.substr(pos, end - pos);
        pos = end + 4;
        if (a.status >= 200) {
            a.body = out.substr(pos);
            return a;
        }
    }
}

HttpAnswer curl(std::uint16_t port, const std::string& method, const std::string& target,
                const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"curl", "-sS", "-i", "--noproxy", "*", "-m", "20"};
    if (method == "HEAD") {
        args.push_back("-I");
    } else {
        args.insert(args.end(), {"-X", method});
    }
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("http://127.0.0.1:" + std::to_string(port) + target);
    return parse_curl_i(run_capturing_stdout(args));
}

// ---- a served endpoint with the far ends of its channels --------------------

struct TestServer {
    TestServer(Runtime& runtime, bool enable_quit, bool enable_flush) : rt(runtime) {
        auto args = types::velder_args_for_test();
        args.enable_http_shutdown = enable_quit;
        args.enable_event_sending_endpoint = enable_flush;
        auto [term_tx, term_rx] = runtime::make_queue<TerminationStrategy>(1);
        auto [flush_tx, flush_rx] = runtime::make_queue<FlushRequester>(2);
        auto [done_tx, done_rx] = runtime::make_queue<FlushCompleted>(1);
        termination_rx.emplace(std::move(term_rx));
        flush_requests.emplace(std::move(flush_rx));
        completions.emplace(std::move(done_tx));
        auto listener = bind_service_listener(rt.executor(), 0);
        if (!listener) throw std::runtime_error(listener.error());
        port = listener->local_endpoint().port();
        task = rt.spawn(run_service_server(std::move(*listener),
                                           std::make_shared<const types::VelderExternalArgs>(args),
                                           std::move(term_tx), loaded, std::move(flush_tx), std::move(done_rx)));
    }
    ~TestServer() { stop(); }

    void stop() {
        if (!task.valid()) return;
        task.abort();
        (void)block_on(rt, task.join());
        task = {};
    }

    Runtime& rt;
    std::uint16_t port = 0;
    std::shared_ptr<runtime::Notify> loaded = std::make_shared<runtime::Notify>();
    std::optional<runtime::QueueReceiver<TerminationStrategy>> termination_rx;
    std::optional<runtime::QueueReceiver<FlushRequester>> flush_requests;
    std::optional<runtime::QueueSender<FlushCompleted>> completions;
    runtime::TaskHandle<ServiceServerResult> task;
};

runtime::RuntimeOptions small() { return {.worker_threads = 4, .blocking_threads = 1}; }

// Waits (bounded) until the future is ready; true when it is.
template <class T>
bool settles(std::future<T>& f) {
    return f.wait_for(20s) == std::future_status::ready;
}
template <class T>
bool still_pending(std::future<T>& f) {
    return f.wait_for(200ms) == std::future_status::timeout;
}

}  // namespace

// Method x path for both option settings. Only /health sets a content type;
// every other answer has an empty body.
TEST(ServiceServer, RouteTable) {
    Runtime rt(small());
    struct Row {
        bool options_on;
        const char* method;
        const char* target;
        int status;
    };
    const Row rows[] = {
        {false, "GET", "/health", 200},
        {false, "GET", "/health?probe=1", 200},
        {false, "POST", "/health", 405},
        {false, "HEAD", "/health", 405},
        {false, "GET", "/health/", 404},
        {false, "POST", "/write-pcap-file", 200},
        {false, "GET", "/write-pcap-file", 405},
        {false, "POST", "/iptables/loaded", 200},
        {false, "POST", "/quit", 404},
        {false, "GET", "/quit", 404},
        {false, "POST", "/flush-events", 404},
        {false, "GET", "/", 404},
        {false, "GET", "/metrics", 404},
        {true, "GET", "/health", 200},
        {true, "GET", "/quit", 405},
        {true, "GET", "/flush-events", 405},
        {true, "POST", "/quit", 200},
    };
    TestServer off(rt, false, false);
    TestServer on(rt, true, true);
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.method) + " " + r.target + (r.options_on ? " (options on)" : " (options off)"));
        const HttpAnswer a = curl(r.options_on ? on.port : off.port, r.method, r.target);
        EXPECT_EQ(a.status, r.status);
        if (r.status == 200 && std::string_view(r.target).starts_with("/health")) {
            EXPECT_EQ(a.header("Content-Type"), "application/json");
            EXPECT_TRUE(a.body.starts_with("{\"status\":\"")) << a.body;
        } else {
            EXPECT_EQ(a.header("Content-Type"), std::nullopt);
            EXPECT_EQ(a.body, "");
        }
    }
    EXPECT_EQ(on.termination_rx->try_recv(), TerminationStrategy::Immediate);
}

// The body follows the registered flag first, then the connection status,
// read afresh for every request.
TEST(ServiceServer, HealthFollowsRegistrationAndConnection) {
    Runtime rt(small());
    TestServer server(rt, false, false);
    const auto body = [](const char* status) {
        return std::string("{\"status\":\"") + status + "\",\"version\":\"1.25.3544\",\"gitSHA\":\"" +
               std::string(build_commit_id()) + "\"}";
    };

    ASSERT_FALSE(controlplane::registered_flag()) << "this test needs a fresh process";
    controlplane::set_status_connected();
    EXPECT_EQ(curl(server.port, "GET", "/health").body, body("Unregistered")) << "unregistered wins over connected";

    controlplane::set_registered_flag();
    struct Step {
        void (*set)();
        const char* status;
    };
    const Step steps[] = {
        {controlplane::set_status_connecting, "Disconnected"},
        {controlplane::set_status_disconnected, "Disconnected"},
        {controlplane::set_status_connected, "Healthy"},
    };
    for (const Step& s : steps) {
        s.set();
        EXPECT_EQ(curl(server.port, "GET", "/health").body, body(s.status));
    }
}

// Each POST /quit puts one Immediate on the termination queue and answers;
// while an unread one fills the queue, the next request waits for room.
TEST(ServiceServer, QuitSendsImmediateOncePerRequest) {
    Runtime rt(small());
    logging::CapturedLines log;
    TestServer server(rt, true, false);

    EXPECT_EQ(curl(server.port, "POST", "/quit").status, 200);
    EXPECT_TRUE(log.has_message("Received HTTP shutdown request"));
    EXPECT_TRUE(log.contains("INFO korvel_velder::service_server::quit"));

    auto second = std::async(std::launch::async, [&] { return curl(server.port, "POST", "/quit"); });
    EXPECT_TRUE(still_pending(second)) << "the queue (capacity 1) is full";
    EXPECT_EQ(server.termination_rx->try_recv(), TerminationStrategy::Immediate);
    ASSERT_TRUE(settles(second));
    EXPECT_EQ(second.get().status, 200);
    EXPECT_EQ(server.termination_rx->try_recv(), TerminationStrategy::Immediate);
    EXPECT_EQ(server.termination_rx->try_recv(), tl::unexpected(runtime::TryRecvError::empty));
}

// Without the option /quit does not exist, yet the endpoint still holds the
// termination sender: the shutdown handler must not see the queue close
// until the endpoint ends.
TEST(ServiceServer, QuitDisabledKeepsTheTerminationQueueOpen) {
    Runtime rt(small());
    TestServer server(rt, false, true);
    EXPECT_EQ(curl(server.port, "POST", "/quit").status, 404);
    EXPECT_EQ(server.termination_rx->try_recv(), tl::unexpected(runtime::TryRecvError::empty));

    server.stop();
    // The task's result can arrive a moment before its frame (and with it the
    // channel ends) is released on the runtime's thread.
    auto all_released = [&] {
        return server.termination_rx->try_recv() == tl::unexpected(runtime::TryRecvError::disconnected) &&
               server.flush_requests->try_recv() == tl::unexpected(runtime::TryRecvError::disconnected) &&
               server.completions->is_closed();
    };
    for (int i = 0; i < 500 && !all_released(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(server.termination_rx->try_recv(), tl::unexpected(runtime::TryRecvError::disconnected));
    EXPECT_EQ(server.flush_requests->try_recv(), tl::unexpected(runtime::TryRecvError::disconnected));
    EXPECT_TRUE(server.completions->is_closed());
}

TEST(ServiceServer, QuitWithNobodyListeningStillAnswers) {
    Runtime rt(small());
    logging::CapturedLines log;
    TestServer server(rt, true, false);
    server.termination_rx.reset();
    EXPECT_EQ(curl(server.port, "POST", "/quit").status, 200);
    EXPECT_TRUE(log.has_message("Failed to send termination signal: channel closed"));
}

// /flush-events asks with FromFlushEndpoint and answers only after a
// completion; concurrent requests all queue their ask and then take the
// completions one at a time.
TEST(ServiceServer, FlushEventsWaitsForACompletion) {
    Runtime rt(small());
    TestServer server(rt, false, true);
    auto first = std::async(std::launch::async, [&] { return curl(server.port, "POST", "/flush-events"); });
    auto second = std::async(std::launch::async, [&] { return curl(server.port, "POST", "/flush-events"); });
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(block_on(rt, server.flush_requests->recv()), FlushRequester::FromFlushEndpoint);
    }
    EXPECT_TRUE(still_pending(first) && still_pending(second)) << "no completion yet";

    ASSERT_TRUE(server.completions->try_send(FlushCompleted{}).has_value());
    std::future<HttpAnswer>* done = nullptr;
    for (int i = 0; i < 2000 && done == nullptr; ++i) {
        if (first.wait_for(10ms) == std::future_status::ready) done = &first;
        if (second.wait_for(0ms) == std::future_status::ready) done = &second;
    }
    ASSERT_NE(done, nullptr);
    std::future<HttpAnswer>& other = done == &first ? second : first;
    EXPECT_EQ(done->get().status, 200);
    EXPECT_TRUE(still_pending(other)) << "one completion answers one request";

    ASSERT_TRUE(server.completions->try_send(FlushCompleted{}).has_value());
    ASSERT_TRUE(settles(other));
    EXPECT_EQ(other.get().status, 200);
}

// The event reporting task is gone: both queues are closed, both failures
// are logged, and the request is still answered.
TEST(ServiceServer, FlushEventsAfterEventReportingEnded) {
    Runtime rt(small());
    logging::CapturedLines log;
    TestServer server(rt, false, true);
    server.flush_requests.reset();
    server.completions.reset();
    EXPECT_EQ(curl(server.port, "POST", "/flush-events").status, 200);
    EXPECT_TRUE(log.has_message("Failed to send flush-events message. Channel is closed: channel closed"));
    EXPECT_TRUE(log.has_message("Couldn't receive notification of event-flushing completion. Channel is closed."));
    EXPECT_TRUE(log.contains("ERROR korvel_velder::service_server ["));
}

// Signals sent before anybody waits collapse into one pending signal.
TEST(ServiceServer, IptablesLoadedSignalsTheNotificationOnce) {
    Runtime rt(small());
    TestServer server(rt, false, false);
    EXPECT_EQ(curl(server.port, "POST", "/iptables/loaded").status, 200);
    EXPECT_EQ(curl(server.port, "POST", "/iptables/loaded").status, 200);
    block_on(rt, server.loaded->notified());

    auto waiter = rt.spawn([](std::shared_ptr<runtime::Notify> n) -> asio::awaitable<void> {
        co_await n->notified();
    }(server.loaded));
    block_on(rt, runtime::sleep_for(50ms));
    EXPECT_FALSE(waiter.is_finished()) << "two requests left one signal";
    server.loaded->notify_one();
    EXPECT_TRUE(block_on(rt, waiter.join()).has_value());
}

// A request a browser could have sent is refused with an empty 403 before
// routing; local tooling (curl's own Host, no Host at all) is served.
TEST(ServiceServer, BrowserMarkedRequestsAreRefusedBeforeRouting) {
    Runtime rt(small());
    TestServer server(rt, true, false);
    struct Row {
        const char* method;
        const char* target;
        std::vector<std::string> extra;
        int status;
    };
    const Row rows[] = {
        {"GET", "/health", {}, 200},
        {"GET", "/health", {"-H", "Host: localhost:51234"}, 200},
        {"GET", "/health", {"-H", "Host: [::1]"}, 200},
        {"GET", "/health", {"-H", "Host:"}, 200},
        {"GET", "/health", {"--http1.0", "-H", "Host:"}, 200},
        {"GET", "/health", {"-H", "Sec-Fetch-Site: none"}, 200},
        {"GET", "/health", {"-H", "Host: evil.test:51234"}, 403},
        {"GET", "/health", {"-H", "Host: 127.0.0.1.evil.test"}, 403},
        {"GET", "/health", {"-H", "Origin: http://127.0.0.1:51234"}, 403},
        {"GET", "/health", {"-H", "Origin: null"}, 403},
        {"GET", "/health", {"-H", "Sec-Fetch-Site: cross-site"}, 403},
        {"GET", "/health", {"-H", "Sec-Fetch-Site: same-origin"}, 403},
        {"GET", "/health", {"--request-target", "http://evil.test/health"}, 403},
        {"GET", "/health", {"--request-target", "http://localhost/health"}, 200},
        {"GET", "/nowhere", {"-H", "Origin: http://evil.test"}, 403},
        {"GET", "/quit", {"-H", "Sec-Fetch-Site: same-site"}, 403},
        {"POST", "/quit", {"-H", "Origin: http://evil.test"}, 403},
        {"POST", "/quit", {"-H", "Host: evil.test"}, 403},
    };
    for (const Row& r : rows) {
        std::string trace = std::string(r.method) + " " + r.target;
        for (const auto& e : r.extra) trace += " " + e;
        SCOPED_TRACE(trace);
        const HttpAnswer a = curl(server.port, r.method, r.target, r.extra);
        EXPECT_EQ(a.status, r.status);
        if (r.status == 403) {
            EXPECT_EQ(a.body, "");
        }
    }
    EXPECT_EQ(server.termination_rx->try_recv(), tl::unexpected(runtime::TryRecvError::empty))
        << "a refused /quit sends nothing";
}

// Request bodies are read and dropped so that the connection serves the next
// request, and a client that waits for "100 Continue" gets it.
TEST(ServiceServer, KeepAliveWithBodiesAndExpectContinue) {
    Runtime rt(small());
    TestServer server(rt, false, false);
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port);
    const std::string out = run_capturing_stdout({"curl", "-sS", "--noproxy", "*", "-m", "20", "--data-binary",
                                                  std::string(64 * 1024, 'x'), "-H", "Expect: 100-continue",
                                                  "--expect100-timeout", "60", "-w", "%{http_code} %{num_connects}\\n",
                                                  base + "/write-pcap-file", base + "/iptables/loaded"});
    EXPECT_EQ(out, "200 1\n200 0\n") << "two answers over one connection";
}

TEST(ServiceServer, ListenerFailures) {
    Runtime rt(small());
    auto first = bind_service_listener(rt.executor(), 0);
    ASSERT_TRUE(first.has_value()) << first.error();
    const auto taken = bind_service_listener(rt.executor(), first->local_endpoint().port());
    ASSERT_FALSE(taken.has_value());
    EXPECT_EQ(taken.error(), "Unable to bind to service port: Address already in use");

    // A listener that can never accept ends the endpoint with an error instead of spinning.
    first->close();
    auto [term_tx, term_rx] = runtime::make_queue<TerminationStrategy>(1);
    auto [flush_tx, flush_rx] = runtime::make_queue<FlushRequester>(2);
    auto [done_tx, done_rx] = runtime::make_queue<FlushCompleted>(1);
    const ServiceServerResult ended = block_on(
        rt, run_service_server(std::move(*first), std::make_shared<const types::VelderExternalArgs>(types::velder_args_for_test()),
                               std::move(term_tx), std::make_shared<runtime::Notify>(), std::move(flush_tx),
                               std::move(done_rx)));
    EXPECT_FALSE(ended.has_value());
}
