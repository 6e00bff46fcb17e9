#include "proxy/protocols/http/h2_serving.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <utility>
#include <variant>
#include <vector>


#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/heap.hpp"
#include "http/h1_codec.hpp"
#include "http/h2_connection.hpp"
#include "http/h2_stream.hpp"
#include "metrics/proxy_metrics.hpp"
#include "proxy/protocols/http/http_service.hpp"
#include "proxy/protocols/http/request_checks.hpp"
#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "types/options_store.hpp"

namespace velder::proxy {
namespace {

namespace asio = boost::asio;

// The stream tasks of one connection still running.
struct StreamTasks {
    std::atomic<std::size_t> active{0};
    runtime::Notify changed;
};

// Held by a stream task's frame: released however the frame goes (done,
// cancelled, or dropped before it ever ran).
class StreamSlot {
public:
    explicit StreamSlot(std::shared_ptr<StreamTasks> tasks) : tasks_(std::move(tasks)) { ++tasks_->active; }
    ~StreamSlot() {
        --tasks_->active;
        tasks_->changed.notify_one();
    }
    StreamSlot(const StreamSlot&) = delete;
    StreamSlot& operator=(const StreamSlot&) = delete;

private:
    std::shared_ptr<StreamTasks> tasks_;
};

http::Response empty_response(std::uint16_t status) {
    http::Response r;
    r.head.status = status;
    r.body = http::Body::from(std::string());
    return r;
}

// The answer of the serving code itself, before any filter sees the request:
// a head over the limits (431) or framing that cannot be trusted (400).
std::optional<std::uint16_t> refusal(const http::H2Stream& stream, const http::RequestHead& head) {
    const http::H1Limits limits;
    if (stream.head_over_limit || (limits.max_fields && head.headers.size() > *limits.max_fields)) return 431;
    if (request_framing_fault(head)) return 400;
    return std::nullopt;
}

// Whether the client may still be sending the request's body (what
// h2_stop_request_body stops); checked first, which spares most streams a
// coroutine that has nothing to do.
bool request_body_pending(const http::H2Stream& stream) { return !stream.closed && !stream.end_stream; }

// The refusal of a request the serving code answers itself: a frame of its
// own, so that a stream's task holds none of it while it forwards. Its
// arguments are serve_stream's, which awaits it at once.
asio::awaitable<void> refuse_stream(const std::shared_ptr<http::H2Connection>& conn,
                                    const std::shared_ptr<http::H2Stream>& stream, std::uint16_t status) {
    auto written = co_await http::h2_write_response(conn, stream, empty_response(status));
    if (written && request_body_pending(*stream)) co_await http::h2_stop_request_body(conn, stream);
}

// What a stream's frame holds of its request: the request itself until the
// filters take it, then the filters' run (which holds the request and its
// response), or the response of the service. One place for all three, as
// the frame keeps every local it awaits beside, for as long as it lives.
using HeldRequest = std::variant<http::Request, FilteredRequest, http::Response>;

// The request moves into the filters' run, which takes its place.
FilteredRequest& filter_in_place(HeldRequest& held, ServiceEnvironment& env) {
    http::Request request = std::move(std::get<http::Request>(held));
    return held.emplace<FilteredRequest>(env, std::move(request));
}

// HTTP/2 names the server in :authority; the filters read Host. Not in the
// stream's frame, as send_continue.
[[gnu::noinline]] void name_host(http::RequestHead& head) {
    if (!head.headers.contains("host") && head.authority && !head.authority->empty()) {
        head.headers.append("host", *head.authority);
    }
}

// Not in the stream's frame: the interim head's fields would stay there.
[[gnu::noinline]] void send_continue(http::H2Connection& conn, http::H2Stream& stream) {
    if (conn.session().submit_interim(stream, {{":status", "100"}})) conn.flush();
}

// The request to the service, whose response takes its place: a frame of
// its own, so that the stream's frame keeps no response beside `held`.
asio::awaitable<void> answer_by_service(HeldRequest& held, const H2RequestService& service,
                                        const PendingUpgradeGuard& guard) {
    held.emplace<http::Response>(co_await service(std::move(std::get<http::Request>(held)), guard.upgrade));
}

// h2_await_announced_empty_body, with its copies of the connection and the
// stream made here rather than in the awaiting frame.
asio::awaitable<bool> announced_empty_body(const std::shared_ptr<http::H2Connection>& conn,
                                           const std::shared_ptr<http::H2Stream>& stream) {
    return http::h2_await_announced_empty_body(conn, stream);
}

// The answer written, and what follows it: a frame of its own, so that the
// stream's (which waits for the answer for as long as the exchange lasts)
// keeps nothing of the write. Its arguments are serve_stream's, which
// awaits it at once.
asio::awaitable<void> answer_stream(const std::shared_ptr<http::H2Connection>& conn,
                                    const std::shared_ptr<http::H2Stream>& stream, http::Response& response,
                                    bool connect, const PendingUpgradeGuard& guard) {
    const bool tunnel = connect && response.head.status / 100 == 2;
    const bool written = (co_await http::h2_write_response(conn, stream, std::move(response))).has_value();
    if (tunnel) {
        // The stream's DATA both ways is the tunnel from here on.
        if (written) guard.upgrade->complete(http::h2_byte_stream(conn, stream));
        co_return;
    }
    if (written && request_body_pending(*stream)) co_await http::h2_stop_request_body(conn, stream);
}

// A stream's task lives as long as its exchange (a stalled upload: for as
// long as the server stalls), so its frame holds little beside the request,
// its filters and its response (see HeldRequest), and a refusal has a frame
// of its own. `env` (the connection's, which outlives its streams): see
// H2ServeOptions::env.
asio::awaitable<void> serve_stream(std::shared_ptr<http::H2Connection> conn, std::shared_ptr<http::H2Stream> stream,
                                   H2RequestService service, ServiceEnvironment* env, bool connect_opens_tunnel,
                                   std::shared_ptr<StreamSlot> slot) {
    (void)slot;  // released with this frame
    if (stream->closed) co_return;
    HeldRequest held(std::in_place_type<http::Request>, http::h2_request(conn, stream));
    http::RequestHead& head = std::get<http::Request>(held).head;
    name_host(head);
    if (auto status = refusal(*stream, head)) {
        co_await refuse_stream(conn, stream, *status);
        co_return;
    }
    // The agent frames what it forwards and answers the expectation
    // itself, as over HTTP/1.1.
    if (!stream->head_ended_stream && expects_continue(head.headers)) send_continue(*conn, *stream);
    // Forwarded now, "content-length: 0" would reach the server as a whole
    // request before stray DATA could still prove the length wrong.
    if (!stream->head_ended_stream && !co_await announced_empty_body(conn, stream)) co_return;
    const bool connect = connect_opens_tunnel && head.method == "CONNECT";
    // A tunnel task waiting for a CONNECT stream that never got to it (the
    // stream was reset, the answer could not be written) is told so.
    PendingUpgradeGuard guard(connect ? std::make_shared<PendingUpgrade>() : nullptr,
                              "the CONNECT stream ended before the tunnel opened");
    http::Response* response = nullptr;
    if (env != nullptr && FilteredRequest::fits(*env, head)) {
        FilteredRequest& filtered = filter_in_place(held, *env);
        while (HttpFilter* f = filtered.next()) co_await f->filter(filtered.context, filtered.message);
        response = &filtered.finish_response();
    } else {
        co_await answer_by_service(held, service, guard);
        response = &std::get<http::Response>(held);
    }
    co_await answer_stream(conn, stream, *response, connect, guard);
}

}  // namespace

namespace {

std::atomic<bool> trim_scheduled{false};
std::atomic<bool> trim_again{false};

// Gives the heap's free pages back to the system a little later (once the
// connections that let go of their request bodies have let go of the rest
// too), off the workers, and once more after that when more was released
// meanwhile. The allocator keeps freed memory for reuse (for a while, or for
// good under glibc's allocator with main's M_TRIM_THRESHOLD), which after
// hundreds of connections' uploads would leave their peak resident.
void trim_memory_soon() {
    if (trim_scheduled.exchange(true)) {
        trim_again = true;
        return;
    }
    runtime::Runtime* rt = runtime::Runtime::current();
    if (rt == nullptr) {
        trim_scheduled = false;
        return;
    }
    auto timer = std::make_shared<asio::steady_timer>(rt->first_executor(), std::chrono::seconds(2));
    timer->async_wait([timer, rt](const boost::system::error_code&) {
        asio::post(rt->blocking_pool(), [] {
            base::release_free_heap_pages();
            trim_scheduled = false;
            if (trim_again.exchange(false)) trim_memory_soon();
        });
    });
}

}  // namespace

std::shared_ptr<http::H2BufferBudget> workload_h2_buffer_budget() {
    static const auto budget = [] {
        auto gauge = metrics::proxy_metrics().http2_request_buffer_bytes->get_or_create({});
        const auto bound = static_cast<std::size_t>(types::global_args_ref().http2_request_buffer_bytes);
        auto made = std::make_shared<http::H2BufferBudget>(bound, &*gauge);
        made->on_large_release(std::clamp<std::size_t>(bound / 4, 8 << 20, 64 << 20), trim_memory_soon);
        return made;
    }();
    return budget;
}

http::H2Settings H2ServeOptions::default_settings() {
    const http::H1Limits head_limits;
    http::H2Settings s;
    s.max_concurrent_streams = 100;
    // Request bodies a slow server does not take yet stay with the client,
    // at most a stream window of each here, and across all connections at
    // most the process's budget (plus the protocol's initial connection
    // window of each: an idle connection holds nothing of the budget; and a
    // stream window more for one whose client sends against credit an
    // earlier upload left it, while the budget is taken).
    // Credit for DATA that arrives is given at once while the budget has
    // room, so a few stalled uploads sit beside others that go on; uploads
    // read as they come get credit ahead too, counted in the budget while
    // they go on (what they leave unused is not: see H2Session).
    s.stream_window_bytes = 256 * 1024;
    s.connection_window_follows_reader = true;
    s.buffer_budget = workload_h2_buffer_budget();
    s.max_header_list_bytes = 16 * 1024 * 1024;
    s.max_local_resets = 1024;
    s.kept_head_bytes = static_cast<std::uint32_t>(head_limits.max_head_bytes);
    s.kept_head_fields = static_cast<std::uint32_t>(head_limits.max_fields.value_or(0));
    return s;
}

asio::awaitable<tl::expected<void, std::string>> serve_h2(net::BoxedStream stream, H2RequestService service,
                                                          H2ServeOptions options) {
    auto ex = co_await asio::this_coro::executor;
    auto conn = http::H2Connection::make(std::move(stream), http::H2Role::Server, options.settings);
    auto tasks = std::make_shared<StreamTasks>();
    http::H2Connection* raw = conn.get();
    conn->on_request([raw, ex, tasks, service, options](std::shared_ptr<http::H2Stream> s) {
        if (tasks->active >= options.max_stream_tasks) {
            raw->session().refuse(*s);
            return;
        }
        // On the connection's strand: the task's use of the session never
        // runs beside the connection's.
        auto task = runtime::spawn_on_strand_of(ex, serve_stream(raw->shared_from_this(), s, service, options.env.get(),
                                                                 options.connect_opens_tunnel,
                                                                 std::make_shared<StreamSlot>(tasks)));
        // A client that resets a stream no longer wants its answer, and a
        // connection that failed can carry none: the stream's work stops (a
        // client resetting streams as fast as it opens them gets no work
        // done for them). A stream both sides ended in order goes on: its
        // request body may still be on its way to the server after the
        // answer ended.
        s->on_close = [task, stream = s.get()]() {
            const bool finished =
                stream->end_stream && stream->end_sent && stream->close_code == http::kH2NoError && !stream->fault;
            if (!finished) task.abort();
        };
    });
    // A stop: GOAWAY naming the last stream taken; those finish, the client
    // opens no more. Posted, so it runs once the session has started.
    auto finish = [ex, weak = std::weak_ptr<http::H2Connection>(conn)] {
        asio::post(ex, [weak] {
            if (auto c = weak.lock(); c && !c->ended()) c->finish();
        });
    };
    auto joined = join_drain(options.drain, [finish](DrainPhase) { finish(); });
    if (joined.phase != DrainPhase::serving) finish();
    auto ended = co_await conn->run();
    conn->on_request(nullptr);
    while (tasks->active > 0) co_await tasks->changed.notified();
    co_return ended;
}

asio::awaitable<PrefaceCheck> check_h2_preface(net::BoxedStream stream) {
    std::vector<std::uint8_t> seen;
    // Whole reads, not just the preface's length: an HTTP/1.1 head that
    // arrived in one piece reaches its parser in one piece (what does not
    // fit is still waiting on the socket). Small, as it is held by every
    // idle connection until its first bytes come.
    std::vector<char> buf(512);
    bool h2 = false;
    for (;;) {
        auto io = co_await stream->read_some(asio::buffer(buf));
        if (io.ec) break;  // the HTTP/1.1 reader meets the end or the error itself
        seen.insert(seen.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(io.bytes));
        const std::size_t n = std::min(seen.size(), kH2ClientPreface.size());
        if (!std::equal(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(n), kH2ClientPreface.begin())) break;
        if (n == kH2ClientPreface.size()) {
            h2 = true;
            break;
        }
    }
    co_return PrefaceCheck{h2, net::prepend(std::move(stream), std::move(seen))};
}

}  // namespace velder::proxy
