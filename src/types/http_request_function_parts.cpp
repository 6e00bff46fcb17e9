#include "types/http_request_function_parts.hpp"

namespace velder::types {

namespace {

using QueryParams = std::optional<std::vector<QueryParamMap>>;

// Reads like the plain codec; prints the names with their values hidden.
struct RedactedQueryParamsCodec {
    json::Result<void> read(json::Cursor& c, QueryParams& out) const { return json::Codec<QueryParams>{}.read(c, out); }
    void debug(json::DebugWriter& d, const QueryParams& v) const {
        if (!v) return d.none();
        d.begin_some();
        d.begin_list();
        for (const auto& map : *v) {
            d.item();
            d.begin_map();
            for (const auto& entry : map) {
                d.entry();
                d.quoted(entry.first);
                d.entry_value();
                d.raw(json::kRedacted);
            }
            d.end_map();
        }
        d.end_list();
        d.end_some();
    }
};

}  // namespace

std::string_view http_method_text(HttpMethod m) noexcept {
    return json_enum(static_cast<const HttpMethod*>(nullptr)).json_name(m);
}

tl::expected<Header, std::string> header_from_single_pair(HeaderMap map) {
    if (map.size() != 1) {
        return tl::unexpected("Header must have exactly one key-value pair, but it has " + std::to_string(map.size()));
    }
    auto node = map.extract(map.begin());
    return Header{std::move(node.key()), std::move(node.mapped())};
}

const json::Enum<HttpMethod>& json_enum(const HttpMethod*) {
    static const auto e = json::Enum<HttpMethod>("HttpMethod")
                              .variant(HttpMethod::Get, "GET", "Get")
                              .variant(HttpMethod::Head, "HEAD", "Head")
                              .variant(HttpMethod::Post, "POST", "Post")
                              .variant(HttpMethod::Put, "PUT", "Put")
                              .variant(HttpMethod::Delete, "DELETE", "Delete")
                              .variant(HttpMethod::Connect, "CONNECT", "Connect")
                              .variant(HttpMethod::Options, "OPTIONS", "Options")
                              .variant(HttpMethod::Trace, "TRACE", "Trace")
                              .variant(HttpMethod::Patch, "PATCH", "Patch")
                              .expecting("enum HttpMethod");
    return e;
}

const json::Record<HttpRequestFunctionParts>& json_record(const HttpRequestFunctionParts*) {
    using P = HttpRequestFunctionParts;
    static const auto r = json::Record<P>("HttpRequestFunctionParts")
                              .required("method", &P::method)
                              .required("host", &P::host)
                              .required("port", &P::port)
                              .optional("path", &P::path)
                              .required("tls", &P::tls)
                              .required({"timeout_connect", "timeoutConnect"}, &P::timeout_connect)
                              .required("timeout", &P::timeout)
                              .required("headers", &P::headers)
                              .optional({"query_params", "queryParams"}, &P::query_params, RedactedQueryParamsCodec{})
                              .optional("template", &P::template_)
                              .optional({"http_inject_filters", "httpInjectFilters"}, &P::http_inject_filters)
                              .expecting("struct HttpRequestFunctionParts with 11 elements")
                              .expecting_len("struct HttpRequestFunctionParts with 11 elements");
    return r;
}

json::Result<HttpRequestFunctionParts> deserialize_http_request_function_parts(std::string_view text) {
    return json::from_text<HttpRequestFunctionParts>(text);
}

json::Result<HttpRequestFunctionParts> deserialize_http_request_function_parts_from_value(const json::Value& value) {
    return json::from_value<HttpRequestFunctionParts>(value);
}

}  // namespace velder::types

namespace velder::json {

Result<void> Codec<types::Header>::read(Cursor& c, types::Header& out) const {
    types::HeaderMap map;
    if (auto r = Codec<types::HeaderMap>{}.read(c, map); !r) return r;
    auto h = types::header_from_single_pair(std::move(map));
    if (!h) return fail(c.locate(Error::custom(std::move(h.error()))));
    out = std::move(*h);
    return {};
}

void Codec<types::Header>::debug(DebugWriter& d, const types::Header& v) const {
    d.begin_struct("Header");
    d.field("name");
    d.quoted(v.name);
    d.field("value");
    d.raw(kRedacted);
    d.end_struct();
}

}  // namespace velder::json
