// A workload that leaves while the built agent waits for its server: for the
// answer's head (a long poll), or between the pieces of an answer that
// streams (server-sent events). Its end (FIN) or reset ends the server's
// connection within a second or two, on the proxy port and inside a
// decrypted tunnel; nothing of its connection is left half closed, and the
// access event tells a workload's failure (400), as for a workload whose
// request body broke off. A next request the workload
// pipelined behind a request that waits is still answered, its bytes intact.
//
// The server is a small Python one (plain, or TLS with a certificate of the
// fake's CA for tun.test) that says what it got and when each connection
// ended; the workload is this test, over plain sockets (OpenSSL inside the
// tunnel).
#include "workload_leave_fixture.hpp"

#include <iostream>
#include <thread>

namespace velder::e2e {
namespace {

// An upload whose server reads nothing for a while: its bytes wait in the
// agent's sockets, and the agent waits without spending a core on them. A
// workload that resets its connection then still ends the exchange, and
// the server sees its connection reset at once, not behind the request
// bytes queued for it.
TEST_F(WorkloadLeaves, AnUploadTheServerDoesNotReadCostsNothingAndEndsWithItsWorkloadsReset) {
    // More than every buffer on the way takes, whatever the kernel's autotuning.
    const std::string body(32 * 1024 * 1024, 'u');
    for (const Way& way : kWays) {
        SCOPED_TRACE(way.name);
        Origin& o = origin(way.tunnel);
        const auto got_before = o.said("got /stall ");
        const auto ended_before = o.said("end /stall");
        auto w = workload(way.tunnel);
        ASSERT_TRUE(w->open()) << agent->log();
        std::string head = request(way.tunnel, "POST", "/stall");
        head.replace(head.find("Content-Length: 0"), 17, "Content-Length: " + std::to_string(body.size()));
        ASSERT_TRUE(w->send(head));
        ASSERT_TRUE(eventually([&] { return o.said("got /stall ") == got_before + 1; }, 30s, 20ms))
            << o.out() << agent->log();
        const std::size_t sent = w->send_while_taken(body, 2000ms);
        ASSERT_LT(sent, body.size()) << "the sockets took the whole body";
        const auto cpu_before = cpu_seconds(agent->pid());
        std::this_thread::sleep_for(3s);
        const auto cpu_after = cpu_seconds(agent->pid());
        ASSERT_TRUE(cpu_before && cpu_after);
        std::cout << "[ figures  ] " << way.name << ": " << sent << " bytes of the body sent; agent CPU over 3 s "
                  << "with them unread: " << *cpu_after - *cpu_before << " s\n";
        EXPECT_LT(*cpu_after - *cpu_before, 1.0) << "the agent spins while the upload waits";
        ASSERT_EQ(o.said("end /stall"), ended_before) << "the server's connection ended early";
        w->leave(true);
        EXPECT_TRUE(eventually([&] { return o.said("end /stall") == ended_before + 1; }, 10s, 20ms))
            << "the server's connection stays open" << o.out();
    }
}

TEST_F(WorkloadLeaves, ItsServerConnectionEndsWithinSecondsWhereverTheAgentWaits) {
    struct Wait {
        const char* name;
        const char* path;
        const char* seen_first;  // what the workload gets before it leaves
    };
    const Wait waits[] = {{"for the answer's head", "/hold", nullptr},
                          {"between the pieces of a streamed answer", "/stream", "data: 1\n\n\r\n"}};
    std::size_t left_in_head_wait = 0;
    for (const Way& way : kWays) {
        for (const Wait& wait : waits) {
            for (const bool reset : {false, true}) {
                SCOPED_TRACE(std::string(way.name) + ", waiting " + wait.name + (reset ? ", reset" : ", FIN"));
                Origin& o = origin(way.tunnel);
                const std::string path = wait.path;
                const auto got_before = o.said("got " + path + " ");
                const auto ended_before = o.said("end " + path);
                auto w = workload(way.tunnel);
                ASSERT_TRUE(w->open()) << agent->log();
                ASSERT_TRUE(w->send(request(way.tunnel, "GET", path)));
                ASSERT_TRUE(eventually([&] { return o.said("got " + path + " ") == got_before + 1; }, 30s, 20ms))
                    << o.out() << agent->log();
                if (wait.seen_first != nullptr) ASSERT_TRUE(w->read_until(wait.seen_first, 30s)) << agent->log();
                // Long enough for any watch to have started.
                std::this_thread::sleep_for(1s);
                ASSERT_EQ(o.said("end " + path), ended_before) << "the server's connection ended early";
                w->leave(reset);
                const auto left_at = Clock::now();
                EXPECT_TRUE(eventually([&] { return o.said("end " + path) == ended_before + 1; }, 10s, 20ms))
                    << "the server's connection stays open" << o.out();
                std::cout << "[ figures  ] " << way.name << ", " << wait.name << (reset ? ", reset" : ", FIN")
                          << ": the server's connection ended "
                          << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - left_at).count()
                          << " ms after the workload left\n";
                EXPECT_TRUE(eventually([&] { return close_waits(agent->proxy_port()) == 0; }, 10s, 50ms))
                    << close_waits(agent->proxy_port()) << " workload connections in CLOSE-WAIT";
                if (wait.seen_first == nullptr) ++left_in_head_wait;
            }
        }
    }
    // Each workload that left before its answer's head is reported as one
    // whose request body broke off is: an answer of 400, graded Error (the
    // response chain starts afresh, so no reason text reaches the event).
    std::size_t reported = 0;
    EXPECT_TRUE(eventually(
        [&] {
            reported = 0;
            for (const auto& e : reported_events(fake)) {
                reported += text_at(e, {"meta", "eventType"}) == "http.response" &&
                            text_at(e, {"application", "http", "httpResponseCode"}) == "400" &&
                            text_at(e, {"meta", "severity"}) == "Error";
            }
            if (reported >= left_in_head_wait) return true;
            agent->flush_events();
            return false;
        },
        30s, 200ms))
        << reported << " of " << left_in_head_wait << " events say that the workload left; the answers' events:\n"
        << [&] {
               std::string out;
               for (const auto& e : reported_events(fake))
                   if (text_at(e, {"meta", "eventType"}) == "http.response") out += boost::json::serialize(e) + "\n";
               return out;
           }();
    EXPECT_EQ(agent->stop(), std::optional<int>(0)) << agent->stderr_text();
}

// A request pipelined behind one whose answer takes 3 s (long enough for the
// watch to start), sent with it or while it waits, is answered after it,
// its body reaching the server whole.
TEST_F(WorkloadLeaves, APipelinedRequestBehindAWatchedWaitIsAnswered) {
    for (const Way& way : kWays) {
        for (const bool while_waiting : {false, true}) {
            SCOPED_TRACE(std::string(way.name) + (while_waiting ? ", sent while the first waits" : ", sent with it"));
            Origin& o = origin(way.tunnel);
            const std::string body = std::string(while_waiting ? "later-" : "at-once-") + std::string(3000, 'p');
            auto w = workload(way.tunnel);
            ASSERT_TRUE(w->open()) << agent->log();
            const std::string first = request(way.tunnel, "GET", "/slow");
            const std::string second = request(way.tunnel, "POST", "/next", body);
            if (while_waiting) {
                ASSERT_TRUE(w->send(first));
                std::this_thread::sleep_for(1500ms);
                ASSERT_TRUE(w->send(second));
            } else {
                ASSERT_TRUE(w->send(first + second));
            }
            auto one = w->read_until("answer to /slow: ", 30s);
            ASSERT_TRUE(one) << agent->log();
            EXPECT_TRUE(one->starts_with("HTTP/1.1 200")) << *one;
            auto two = w->read_until("answer to /next: " + body, 30s);
            ASSERT_TRUE(two) << o.out() << agent->log();
            EXPECT_TRUE(two->starts_with("HTTP/1.1 200")) << *two;
            EXPECT_EQ(o.said("got /next " + body), 1u) << o.out();
        }
    }
    EXPECT_EQ(agent->stop(), std::optional<int>(0)) << agent->stderr_text();
}

// A workload that sends its requests and then ends its sending at once (a
// half-close, as socat and nc -N do) has them answered, the first after a
// wait long enough for the watch to start: its end is no leaving, whether
// a second request is still unread behind the first or the first is all it
// sent (its end then came right behind its last bytes), and the second's
// wait is not taken for one either; on the proxy port and inside a tunnel.
TEST_F(WorkloadLeaves, RequestsSentBeforeAHalfCloseAreAnswered) {
    for (const Way& way : kWays) {
        for (const bool second : {true, false}) {
            SCOPED_TRACE(std::string(way.name) + (second ? ", two requests" : ", one request"));
            Origin& o = origin(way.tunnel);
            const std::string body = "half-closed-" + std::string(3000, 'h');
            auto w = workload(way.tunnel);
            ASSERT_TRUE(w->open()) << agent->log();
            ASSERT_TRUE(w->send(request(way.tunnel, "GET", "/slow") +
                                (second ? request(way.tunnel, "POST", "/next", body) : "")));
            w->half_close();
            auto one = w->read_until("answer to /slow: ", 30s);
            ASSERT_TRUE(one) << o.out() << agent->log();
            EXPECT_TRUE(one->starts_with("HTTP/1.1 200")) << *one;
            if (!second) continue;
            auto two = w->read_until("answer to /next: " + body, 30s);
            ASSERT_TRUE(two) << o.out() << agent->log();
            EXPECT_TRUE(two->starts_with("HTTP/1.1 200")) << *two;
            EXPECT_EQ(o.said("got /next " + body), 1u) << o.out();
        }
    }
    EXPECT_TRUE(eventually([&] { return close_waits(agent->proxy_port()) == 0; }, 10s, 50ms))
        << close_waits(agent->proxy_port()) << " workload connections in CLOSE-WAIT";
    EXPECT_EQ(agent->stop(), std::optional<int>(0)) << agent->stderr_text();
}

}  // namespace
}  // namespace velder::e2e
