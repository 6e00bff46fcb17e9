// What a workload's end of sending means, judged as its origin would judge
// it: a half-close right behind its requests (nc -N, socat, a shutdown of
// the write side) still gets every answer whole, however the answer
// streams and pauses, and its upload reaches the origin whole; an end after
// the answer began, or well after the request, is a leave that the origin
// sees within seconds. Every case runs through the agent (proxy port and
// decrypted tunnel) and straight to the same origin: the workload gets
// through the agent what it gets directly.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <filesystem>
#include <future>
#include <iostream>
#include <thread>

#include "workload_leave_fixture.hpp"

namespace velder::e2e {
namespace {

class ClientEnds : public WorkloadLeaves {
protected:
    void SetUp() override {
        // A write to a connection its peer ended fails as an error here.
        std::signal(SIGPIPE, SIG_IGN);
        WorkloadLeaves::SetUp();
    }
};

// The body of a response as its client gets it: by its length, its chunks
// or the end of the connection. Empty with a note where it is malformed.
std::string body_of(const std::string& response) {
    const auto at = response.find("\r\n\r\n");
    if (at == std::string::npos) return "<no head>";
    std::string head = response.substr(0, at);
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    const std::string rest = response.substr(at + 4);
    if (head.find("transfer-encoding: chunked") == std::string::npos) {
        const auto length = head.find("content-length: ");
        if (length == std::string::npos) return rest;
        return rest.substr(0, std::stoul(head.substr(length + 16)));
    }
    std::string body;
    std::size_t pos = 0;
    for (;;) {
        const auto line_end = rest.find("\r\n", pos);
        if (line_end == std::string::npos) return body + "<cut chunk size>";
        const std::size_t size = std::stoul(rest.substr(pos, line_end - pos), nullptr, 16);
        if (size == 0) return body;
        if (line_end + 2 + size > rest.size()) return body + "<cut chunk>";
        body += rest.substr(line_end + 2, size);
        pos = line_end + 2 + size + 2;
    }
}

// What /gaps/... sends: 20 pieces of 1,000 bytes, 'a' to 't'.
std::string gaps_body() {
    std::string out;
    for (char c = 'a'; c < 'a' + 20; ++c) out += std::string(1000, c);
    return out;
}

std::size_t count_of_text(const std::string& in, const std::string& what) {
    std::size_t n = 0;
    for (auto at = in.find(what); at != std::string::npos; at = in.find(what, at + 1)) ++n;
    return n;
}

// A half-close right behind the requests: answers that come late, that
// stream with a pause of 1.5 s after 1.2 s (framed by a length, chunks, or
// the close for an HTTP/1.0 request), and six pipelined requests whose last
// is answered 1.5 s after the fifth. All run at once.
TEST_F(ClientEnds, AHalfCloseBehindTheRequestsGetsEveryAnswerWhole) {
    struct Case {
        const char* name;
        std::vector<std::string> paths;
        const char* version = "HTTP/1.1";
    };
    const Case cases[] = {
        {"a late answer", {"/slow"}},
        {"a length-framed answer that pauses", {"/gaps/length"}},
        {"a chunked answer that pauses", {"/gaps/chunked"}},
        {"a close-delimited answer that pauses", {"/gaps/close"}, "HTTP/1.0"},
        {"six pipelined, the sixth late", {"/p1", "/p2", "/p3", "/p4", "/p5", "/late"}},
    };
    struct Run {
        std::string name;
        std::future<std::string> got;
        const Case* c;
    };
    std::vector<Run> runs;
    for (const Way& way : kWaysAndDirect) {
        for (const Case& c : cases) {
            std::string requests;
            for (const auto& path : c.paths) requests += request(way, "GET", path, "", c.version);
            runs.push_back({std::string(way.name) + ", " + c.name,
                            std::async(std::launch::async,
                                       [this, way, requests] {
                                           auto w = workload(way);
                                           if (!w->open() || !w->send(requests)) return std::string("<no connection>");
                                           w->half_close();
                                           return w->read_to_end(std::chrono::milliseconds(30'000));
                                       }),
                            &c});
        }
    }
    for (Run& run : runs) {
        SCOPED_TRACE(run.name);
        const std::string got = run.got.get();
        const Case& c = *run.c;
        if (c.paths.size() > 1) {
            EXPECT_EQ(count_of_text(got, "HTTP/1.1 200"), c.paths.size()) << got;
            for (const auto& path : c.paths) EXPECT_EQ(count_of_text(got, "answer to " + path + ": "), 1u) << path;
        } else if (c.paths[0] == "/slow") {
            EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
            EXPECT_EQ(body_of(got), "answer to /slow: ");
        } else {
            EXPECT_TRUE(got.starts_with("HTTP/1.")) << got.substr(0, 200);
            const std::string body = body_of(got);
            EXPECT_EQ(body.size(), 20'000u) << body.substr(body.size() > 100 ? body.size() - 100 : 0);
            EXPECT_TRUE(body == gaps_body());
        }
    }
    EXPECT_TRUE(eventually([&] { return close_waits(agent->proxy_port()) == 0; }, 10s, 50ms))
        << close_waits(agent->proxy_port()) << " workload connections in CLOSE-WAIT";
}

// The same with socat, a real client that half-closes once its input ends
// and reads the answer on.
TEST_F(ClientEnds, SocatGetsAPausingAnswerWholeAsDirectly) {
    const std::string target = "127.0.0.1:" + std::to_string(plain->port);
    const auto fetch = [&](std::uint16_t port, const std::string& request_target) {
        const std::string request = "GET " + request_target + " HTTP/1.1\\r\\nHost: " + target + "\\r\\n\\r\\n";
        return run({"/bin/sh", "-c", "printf '" + request + "' | socat -t 30 - TCP:127.0.0.1:" + std::to_string(port)},
                   clean_environment({}));
    };
    for (const char* path : {"/gaps/chunked", "/gaps/length"}) {
        SCOPED_TRACE(path);
        const Finished direct = fetch(plain->port, path);
        const Finished through = fetch(agent->proxy_port(), "http://" + target + path);
        EXPECT_EQ(direct.status, 0) << direct.err;
        EXPECT_EQ(through.status, 0) << through.err;
        EXPECT_TRUE(body_of(direct.out) == gaps_body()) << direct.out.size() << " bytes directly";
        EXPECT_TRUE(body_of(through.out) == gaps_body()) << through.out.size() << " bytes through the agent\n"
                                                         << agent->log();
    }
}

// An 8 MiB upload whose origin reads nothing for 2 s, the workload's end
// right behind its last byte: the origin gets the whole upload and the
// workload its answer, plain and inside a decrypted tunnel.
TEST_F(ClientEnds, AHalfCloseBehindAnUploadLetsTheWholeUploadThrough) {
    const std::string body(8 * 1024 * 1024, 'u');
    std::vector<std::pair<std::string, std::future<std::string>>> runs;
    for (const Way& way : kWaysAndDirect) {
        runs.emplace_back(way.name, std::async(std::launch::async, [this, way, &body] {
                              auto w = workload(way);
                              if (!w->open() || !w->send(request(way, "POST", "/waitread", body)))
                                  return std::string("<not sent>");
                              w->half_close();
                              return w->read_to_end(std::chrono::milliseconds(60'000));
                          }));
    }
    for (auto& [name, got] : runs) {
        SCOPED_TRACE(name);
        const std::string answer = got.get();
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
        EXPECT_EQ(body_of(answer), "answer to /waitread: " + std::to_string(body.size()) + " bytes");
    }
    EXPECT_EQ(plain->said("got /waitread " + std::to_string(body.size())), 2u) << plain->out();
    EXPECT_EQ(tls->said("got /waitread " + std::to_string(body.size())), 2u) << tls->out();
}

// Leaves: the end of a workload that read the head and first event of a
// quiet stream, 0, 0.1 or 0.3 s later; and of one that ends 3.5 s after an
// upload its slow origin takes. The origin sees its connection end within
// a second or two, as it does directly.
TEST_F(ClientEnds, LeavesReachTheOriginWithinSeconds) {
    struct Case {
        const char* name;
        const char* path;
        std::chrono::milliseconds after;
    };
    const Case cases[] = {{"at once after the first event", "/stream", 0ms},
                          {"0.1 s after the first event", "/stream", 100ms},
                          {"0.3 s after the first event", "/stream", 300ms},
                          {"3.5 s after an upload read slowly", "/slowread", 3500ms}};
    const std::string upload(1024 * 1024, 's');
    for (const Way& way : kWaysAndDirect) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(way.name) + ", " + c.name);
            Origin& o = origin(way.tunnel);
            const std::string path = c.path;
            const auto ended_before = o.said("end " + path);
            auto w = workload(way);
            ASSERT_TRUE(w->open()) << agent->log();
            if (path == "/stream") {
                ASSERT_TRUE(w->send(request(way, "GET", path)));
                ASSERT_TRUE(w->read_until("data: 1\n\n\r\n", 30s)) << agent->log();
            } else {
                ASSERT_TRUE(w->send(request(way, "POST", path, upload)));
            }
            std::this_thread::sleep_for(c.after);
            ASSERT_EQ(o.said("end " + path), ended_before) << "the origin's connection ended early";
            w->leave(false);
            const auto left_at = Clock::now();
            EXPECT_TRUE(eventually([&] { return o.said("end " + path) == ended_before + 1; }, 10s, 10ms))
                << "the origin's connection stays open" << o.out();
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - left_at);
            std::cout << "[ figures  ] " << way.name << ", " << c.name << ": the origin saw the end " << took.count()
                      << " ms after the workload left\n";
            EXPECT_LT(took, 3s);
        }
    }
    EXPECT_TRUE(eventually([&] { return close_waits(agent->proxy_port()) == 0; }, 10s, 50ms))
        << close_waits(agent->proxy_port()) << " workload connections in CLOSE-WAIT";
}

// curl, a real client, reading a quiet event stream and giving up after a
// second: through the agent, on the proxy port and through a decrypted
// tunnel, the origin sees its connection end within a second or two, as
// directly.
TEST_F(ClientEnds, CurlGivingUpOnAQuietStreamReachesTheOrigin) {
    struct Case {
        const char* name;
        bool tunnel;
        bool direct;
    };
    const Case cases[] = {{"directly", false, true}, {"proxy port", false, false}, {"decrypted tunnel", true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Origin& o = origin(c.tunnel);
        const auto ended_before = o.said("end /stream");
        std::vector<std::string> argv = {"curl", "-sS", "-N", "--max-time", "1"};
        if (!c.direct) argv.insert(argv.end(), {"--proxy", "http://127.0.0.1:" + std::to_string(agent->proxy_port())});
        if (c.tunnel) {
            argv.insert(argv.end(), {"--cacert", fake.ca_file().string(),
                                     "https://tun.test:" + std::to_string(tls->port) + "/stream"});
        } else {
            argv.push_back("http://127.0.0.1:" + std::to_string(plain->port) + "/stream");
        }
        const Finished curl = run(argv, clean_environment({}));
        // Given up by its own time limit, having read the first event.
        EXPECT_EQ(curl.status, 28) << curl.err;
        EXPECT_NE(curl.out.find("data: 1"), std::string::npos) << curl.out;
        const auto left_at = Clock::now();
        EXPECT_TRUE(eventually([&] { return o.said("end /stream") == ended_before + 1; }, 10s, 10ms))
            << "the origin's connection stays open" << o.out();
        std::cout << "[ figures  ] curl, " << c.name << ": the origin saw the end "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - left_at).count()
                  << " ms after curl exited\n";
    }
}

// A workload that half-closed waits for a slow answer without costing the
// agent a core: its end, reported once, wakes nothing more.
TEST_F(ClientEnds, AHalfClosedWorkloadWaitingCostsNothing) {
    for (const Way& way : kWays) {
        SCOPED_TRACE(way.name);
        auto w = workload(way);
        ASSERT_TRUE(w->open()) << agent->log();
        ASSERT_TRUE(w->send(request(way, "GET", "/slow")));
        w->half_close();
        std::this_thread::sleep_for(200ms);
        const auto cpu_before = cpu_seconds(agent->pid());
        std::this_thread::sleep_for(2s);
        const auto cpu_after = cpu_seconds(agent->pid());
        ASSERT_TRUE(cpu_before && cpu_after);
        EXPECT_LT(*cpu_after - *cpu_before, 0.5) << "the agent spins while a half-closed workload waits";
        const std::string got = w->read_to_end(std::chrono::milliseconds(30'000));
        EXPECT_EQ(body_of(got), "answer to /slow: ") << got;
    }
}

// Many workloads leaving quiet streams at random instants within a second
// of their first event: every origin connection ends, and none of the
// workloads' connections is left half closed.
TEST_F(ClientEnds, ManyLeavesAtRandomInstantsAreAllNoticed) {
    constexpr std::size_t kWorkloads = 400;
    const auto ended_before = plain->said("end /stream");
    std::vector<std::thread> workloads;
    std::atomic<std::size_t> streamed{0};
    for (std::size_t i = 0; i < kWorkloads; ++i) {
        workloads.emplace_back([&, i] {
            auto w = workload(false);
            if (!w->open() || !w->send(request(false, "GET", "/stream"))) return;
            if (!w->read_until("data: 1\n\n\r\n", 60s)) return;
            ++streamed;
            std::this_thread::sleep_for(std::chrono::milliseconds((i * 7919) % 1000));
            w->leave(false);
        });
    }
    for (auto& t : workloads) t.join();
    EXPECT_EQ(streamed.load(), kWorkloads);
    EXPECT_TRUE(eventually([&] { return plain->said("end /stream") == ended_before + kWorkloads; }, 10s, 50ms))
        << plain->said("end /stream") - ended_before << " of " << kWorkloads << " origin connections ended";
    EXPECT_TRUE(eventually([&] { return close_waits(agent->proxy_port()) == 0; }, 10s, 50ms))
        << close_waits(agent->proxy_port()) << " workload connections in CLOSE-WAIT";
}

// Stalled uploads cost the agent their sockets and nothing more: no
// descriptor per watched connection.
TEST_F(ClientEnds, StalledUploadsCostNoDescriptorsBeyondTheirSockets) {
    const auto descriptors = [&] {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e :
             std::filesystem::directory_iterator("/proc/" + std::to_string(agent->pid()) + "/fd"))
            ++n;
        return n;
    };
    constexpr std::size_t kUploads = 500;
    const std::string body(256 * 1024, 'u');
    const auto got_before = plain->said("got /stall ");
    const std::size_t before = descriptors();
    std::vector<std::unique_ptr<Workload>> uploads;
    for (std::size_t i = 0; i < kUploads; ++i) {
        auto w = workload(false);
        ASSERT_TRUE(w->open());
        std::string head = request(false, "POST", "/stall");
        head.replace(head.find("Content-Length: 0"), 17, "Content-Length: " + std::to_string(body.size()));
        ASSERT_TRUE(w->send(head));
        uploads.push_back(std::move(w));
    }
    ASSERT_TRUE(eventually([&] { return plain->said("got /stall ") == got_before + kUploads; }, 60s, 50ms))
        << plain->out();
    for (auto& w : uploads) (void)w->send_while_taken(body, 50ms);
    std::this_thread::sleep_for(1s);
    const std::size_t during = descriptors();
    std::cout << "[ figures  ] " << kUploads << " stalled uploads: " << during - before << " descriptors more\n";
    // Two sockets each (the workload's, the origin's), and a little slack
    // for the agent's own (a log rotation, a control-plane connection).
    EXPECT_LE(during - before, 2 * kUploads + 10);
    for (auto& w : uploads) w->leave(true);
}

}  // namespace
}  // namespace velder::e2e
