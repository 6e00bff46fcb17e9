#pragma once
// A small HTTPS/1.1 (or plain HTTP/1.1) server on loopback for the control plane's plain HTTP
// endpoints. Each route (method and exact path, query ignored) answers from
// its queue of scripted replies first, then from its handler; every request
// is recorded. stop() and start() take the server down and up on the same
// port.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/fake_control_plane/test_pki.hpp"

namespace velder::fakecp {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRecord {
    std::string method;
    std::string target;  // as sent, query included
    std::string path;    // target without the query
    HeaderList headers;  // in arrival order
    std::string body;
    std::string server_name;  // TLS SNI, empty when the client sent none

    // First value of a header, name compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
};

struct HttpReply {
    unsigned status = 200;
    HeaderList headers;
    std::string body;
    std::chrono::milliseconds delay{0};  // wait before answering (or dropping)
    bool drop = false;                   // close the connection instead of answering

    static HttpReply with_status(unsigned status, std::string body = {});
    static HttpReply json(std::string body, unsigned status = 200);
    static HttpReply dropped();
    HttpReply& header(std::string name, std::string value);
    HttpReply& after(std::chrono::milliseconds wait);
};

using HttpHandler = std::function<HttpReply(const HttpRecord&)>;

class HttpsServer {
public:
    // Port 0 picks a free port on the first start; later starts reuse it.
    explicit HttpsServer(TlsIdentity identity, std::string address = "127.0.0.1", std::uint16_t port = 0);
    // The same server speaking plain HTTP (metadata services, test peers).
    static HttpsServer plain_http(std::string address = "127.0.0.1", std::uint16_t port = 0);
    HttpsServer(HttpsServer&&) noexcept;
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    // Binds and serves on a thread of its own; throws std::system_error when it cannot bind.
    void start();
    // Closes the listener and every open connection; requests in flight get no answer.
    void stop();
    bool running() const;

    std::uint16_t port() const;
    const std::string& address() const;

    // The route's answer once its scripted replies are used up.
    void set_handler(std::string method, std::string path, HttpHandler handler);
    // One-shot replies for a route, used in order before its handler. Requests
    // to a path without a route get 404.
    void script(std::string method, std::string path, HttpReply reply);
    void clear_script(std::string_view method, std::string_view path);

    std::vector<HttpRecord> requests() const;
    std::vector<HttpRecord> requests(std::string_view method, std::string_view path) const;
    // Waits until at least `count` requests reached the route.
    bool wait_for_requests(std::string_view method, std::string_view path, std::size_t count,
                           std::chrono::milliseconds timeout) const;
    void clear_requests();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace velder::fakecp
