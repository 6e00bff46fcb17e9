#pragma once
// Request targets as the filters read and rewrite them, and the Host value.
//
//   auto uri = request_uri(request.head);               // origin, absolute, authority form or "*"
//   std::string logged = uri_without_query(*uri);       // "http://h:80/p", never the query
//   auto host = parse_host_header("example.com:8443");  // {"example.com", 8443}; strict
//
// A target is read by the URI rules (RFC 3986): scheme "://" authority, then
// path and query; a fragment is dropped. An HTTP/2 request's :scheme and
// :authority stand in front of its :path.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "http/message.hpp"

namespace velder::proxy {

struct RequestUri {
    std::string scheme;                    // empty: none
    std::optional<std::string> authority;  // as written, user info included
    std::string path;                      // may be empty (authority form)
    std::optional<std::string> query;      // without the '?'
};

// None when the text is not a valid request target: a control, space or
// non-ASCII byte, a bad scheme, an absolute URI without host, a port that is
// not a number up to 65535, an authority with stray characters.
std::optional<RequestUri> parse_request_uri(std::string_view text);

// The target of a request head: its own text when absolute, else the
// HTTP/2 scheme and authority in front of it when there are any.
std::optional<RequestUri> request_uri(const http::RequestHead& head);

// One request's target as request_uri reads it, together with its host and
// port. The filters of a request ask for it many times: it is read again
// only when the head's target, :authority or :scheme no longer is what it was
// read from, so a filter that rewrites the target never leaves it stale.
// A reading is immutable and shared: a thread's requests mostly carry the
// target the one before carried, and then share its reading.
class RequestUriMemo {
public:
    // request_uri(head). Valid until the memo reads another head or is set.
    const std::optional<RequestUri>& get(const http::RequestHead& head);
    // uri_host and uri_port of get(head).
    const std::optional<std::string>& host(const http::RequestHead& head) { return read(head).host; }
    std::optional<std::uint16_t> port(const http::RequestHead& head) { return read(head).port; }
    // uri_without_query of get(head), "/" when it reads as none.
    const std::string& without_query(const http::RequestHead& head) { return read(head).without_query; }
    // Sets the request's target as set_request_uri does and keeps `uri` as
    // what the head now reads as, which is the same URI when `uri` is one
    // parse_request_uri gives for its own uri_text.
    void set(http::RequestHead& head, RequestUri uri);
    // set(head, *get(head)) (the target written as it reads, a fragment
    // dropped); nothing to do when the head is written so already. get(head)
    // must have a value.
    void set_as_read(http::RequestHead& head);
    // set_as_read(head) for the head the last get(head) read, unchanged
    // since (its target, :authority and :scheme): that reading is the one
    // set, not checked against the head again.
    void set_as_read_unchanged(http::RequestHead& head);

    struct Reading {
        std::string target;
        std::optional<std::string> authority;
        std::optional<std::string> scheme;
        std::optional<RequestUri> uri;
        std::optional<std::string> host;
        std::optional<std::uint16_t> port;
        std::string without_query;
        // set_as_read has nothing to do: the texts it was read from are
        // written as `uri` reads (a pure function of the fields above).
        bool written_as_read = false;
    };

private:
    const Reading& read(const http::RequestHead& head);

    std::shared_ptr<const Reading> reading_;
};

// Makes `uri` the request's target. An HTTP/2 head's :scheme and
// :authority follow it, so that the head stays one URI.
void set_request_uri(http::RequestHead& head, const RequestUri& uri);

// scheme "://" authority path "?" query, as far as present.
std::string uri_text(const RequestUri& uri);
// The path ("/" when empty) and the query after "?".
std::string path_and_query(const RequestUri& uri);

// The authority's host without user info and port; an IPv6 host keeps its
// brackets.
std::optional<std::string> uri_host(const RequestUri& uri);
// The authority's explicit port.
std::optional<std::uint16_t> uri_port(const RequestUri& uri);

// Scheme, authority and path, without the query: "http://h/p" for
// "http://h/p?q=1", "https://h/" for "https://h". A URI without scheme or
// authority (origin form, as inside a tunnel) gives "/".
std::string uri_without_query(const RequestUri& uri);

// ASCII letters in lower case, other bytes kept (header names).
std::string ascii_lowercase(std::string_view text);

// "HTTP/1.0", "HTTP/1.1", "HTTP/2.0".
std::string http_version_text(http::Version version);

// A request's authority read once, strictly, as `uri-host [":" port]`: the
// tunnel check, the directive, the destination and the forwarded Host all
// go by this one reading, never by a text formatted from it and read again.
struct HostAndPort {
    std::string host;  // a name or IPv4 text as written; IPv6 in standard form, without brackets
    std::optional<std::uint16_t> port;
    bool operator==(const HostAndPort&) const = default;
};

// Reads a Host value (or an authority without user info): a name of
// letters, digits and - . _ ~, or an IPv6 address in brackets, then an
// optional ':' and 1 to 5 digits up to 65535. Anything else fails, naming
// the fault: user info, '#', '/', '?', '\\', spaces, lists (','), other
// delimiters, percent escapes, a second colon outside brackets, a bare IPv6
// address, an empty, signed or out-of-range port, and a name whose last
// label is a number ("127.1", "0x7f.1", "2") unless the whole is a
// dotted-decimal IPv4 address: anything else is a name to every reader.
tl::expected<HostAndPort, std::string> parse_host_header(std::string_view value);

// The authority as a URI writes it: an IPv6 host in brackets, then ':' and
// `port` when given.
std::string authority_text(const HostAndPort& authority, std::optional<std::uint16_t> port);

// The authority without its user info ("u:p@h:1" gives "h:1").
std::string_view authority_without_userinfo(std::string_view authority);

// The same host: equal IP addresses (an IPv4-mapped form equals its IPv4
// address), or names equal without regard to ASCII case and to a trailing
// dot ("api.example." is the absolute form of "api.example").
bool same_host(std::string_view a, std::string_view b);

}  // namespace velder::proxy
