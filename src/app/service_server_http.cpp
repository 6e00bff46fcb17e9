#include "app/service_server_http.hpp"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "app/service_server_guard.hpp"
#include "logging/log.hpp"
#include "runtime/accept_loop.hpp"

namespace velder::app {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kLogTarget = "korvel_velder::service_server";

// No handler looks at a request body; reading it anyway (into nothing) keeps
// the connection usable for the next request.
struct DiscardBody {
    struct value_type {};

    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(http::header<isRequest, Fields>&, value_type&) {}

        void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }

        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
            ec = {};
            return asio::buffer_size(buffers);
        }

        void finish(beast::error_code& ec) { ec = {}; }
    };
};

using Parser = http::request_parser<DiscardBody>;
using Request = http::request<DiscardBody>;

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

template <class Key>
std::vector<std::string_view> values_of(const Request& req, const Key& name) {
    std::vector<std::string_view> out;
    auto [first, last] = req.equal_range(name);
    for (auto it = first; it != last; ++it) out.push_back(it->value());
    return out;
}

ServiceRequestHead head_of(const Request& req, const ServiceTarget& target) {
    ServiceRequestHead head;
    head.origin = values_of(req, http::field::origin);
    head.sec_fetch_site = values_of(req, std::string_view("Sec-Fetch-Site"));
    head.host = values_of(req, http::field::host);
    head.target_authority = target.authority;
    return head;
}

bool is_http_parse_error(const beast::error_code& ec) {
    return ec.category() == http::make_error_code(http::error::bad_target).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
}

asio::awaitable<bool> write_reply(tcp::socket& socket, unsigned version, const ServiceReply& reply,
                                  const std::string& allow, bool keep_alive) {
    http::response<http::string_body> res{static_cast<http::status>(reply.status), version};
    if (reply.content_type) res.set(http::field::content_type, *reply.content_type);
    if (!allow.empty()) res.set(http::field::allow, allow);
    res.body() = reply.body;
    res.keep_alive(keep_alive);
    res.prepare_payload();
    auto [ec, written] = co_await http::async_write(socket, res, use_tuple);
    co_return !ec;
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const ServiceRouter> router) {
    beast::flat_buffer buffer;
    for (;;) {
        Parser parser;
        parser.body_limit(boost::none);  // bodies are discarded, never stored
        auto [read_ec, read] = co_await http::async_read_header(socket, buffer, parser, use_tuple);
        if (read_ec) {
            if (is_http_parse_error(read_ec)) {
                const unsigned status = read_ec == http::error::header_limit ? 431 : 400;
                co_await write_reply(socket, 11, ServiceReply{status, {}, std::nullopt}, {}, false);
            }
            break;
        }
        const Request& req = parser.get();
        const ServiceTarget target = split_service_target(req.target());

        ServiceReply reply;
        std::string allow;
        const ServiceHandler* handler = nullptr;
        if (!service_request_allowed(head_of(req, target))) {
            reply.status = 403;
        } else {
            ServiceRouter::Match m = router->match(req.method_string(), target.path);
            handler = m.handler;
            reply.status = m.status;
            allow = std::move(m.allow);
        }

        bool keep_alive = req.keep_alive();
        if (!parser.is_done()) {
            const bool expects_continue =
                req.version() >= 11 && iequals(req[http::field::expect], "100-continue");
            if (expects_continue && handler == nullptr) {
                // Do not ask for a body that nobody will use; the connection ends instead.
                keep_alive = false;
            } else {
                if (expects_continue) {
                    http::response<http::empty_body> go_on{http::status::continue_, req.version()};
                    auto [ec, n] = co_await http::async_write(socket, go_on, use_tuple);
                    if (ec) break;
                }
                auto [ec, n] = co_await http::async_read(socket, buffer, parser, use_tuple);
                if (ec) {
                    if (is_http_parse_error(ec)) {
                        co_await write_reply(socket, req.version(), ServiceReply{400, {}, std::nullopt}, {}, false);
                    }
                    break;
                }
            }
        }

        if (handler != nullptr) reply = co_await (*handler)();
        const bool written = co_await write_reply(socket, req.version(), reply, allow, keep_alive);
        if (!written || !keep_alive) break;
    }
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
}

}  // namespace

asio::awaitable<tl::expected<void, std::string>> serve_service_http(tcp::acceptor& listener,
                                                                    std::shared_ptr<const ServiceRouter> router) {
    co_return co_await runtime::accept_connections(
        listener, [router](tcp::socket socket) { return serve_connection(std::move(socket), router); },
        [](const beast::error_code& ec) {
            VELDER_LOG_WARN(kLogTarget, "Error accepting connection on the service endpoint: {}", ec.message());
        });
}

}  // namespace velder::app
