#include "types/collect_http_request.hpp"

namespace velder::types {

namespace {

constexpr std::string_view kNotOneOrList = "either a single HttpCollectRequest or a list of HttpCollectRequests";

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

json::Error custom_here(json::Cursor& c, std::string message) {
    return c.locate(json::Error::custom(std::move(message)));
}

// One loose record, checked.
json::Result<CheckedHttpCollectRequest> read_checked(json::Cursor& c) {
    auto unchecked = json::from_cursor<HttpCollectRequestUnchecked>(c);
    if (!unchecked) return json::fail(std::move(unchecked.error()));
    auto checked = check_http_collect_request(std::move(*unchecked));
    if (!checked) return json::fail(custom_here(c, std::move(checked.error())));
    return std::move(*checked);
}

json::Result<IdentityHttpCollectRequest> read_refinement(json::Cursor& c) {
    auto checked = read_checked(c);
    if (!checked) return json::fail(std::move(checked.error()));
    auto r = into_identity_collect_request(std::move(*checked));
    if (!r) return json::fail(custom_here(c, std::move(r.error())));
    return std::move(*r);
}

json::Result<HttpCollectRequest> read_list(json::Cursor& c) {
    if (auto r = c.begin_array(); !r) return json::fail(std::move(r.error()));
    auto more = c.array_next(true);
    if (!more) return json::fail(std::move(more.error()));
    if (!*more) return json::fail(custom_here(c, "Lists of HttpCollectRequest must be non-empty"));
    HttpCollectRequest out;
    auto base = read_base_collect_request(c);
    if (!base) return json::fail(custom_here(c, "Failed to deserialize base request: " + base.error().text()));
    out.base_request = std::move(*base);
    for (;;) {
        more = c.array_next(false);
        if (!more) return json::fail(std::move(more.error()));
        if (!*more) return out;
        auto refinement = read_refinement(c);
        if (!refinement) {
            return json::fail(custom_here(c, "Failed to deserialize refinement request: " + refinement.error().text()));
        }
        out.refinement_requests.push_back(std::move(*refinement));
    }
}

}  // namespace

std::string_view fmt_collect_location(CollectLocation v) noexcept {
    switch (v) {
        case CollectLocation::Header:
            return "header";
        case CollectLocation::Body:
            return "body";
        case CollectLocation::Identity:
            return "identity";
    }
    return "header";
}

std::string_view collect_location_json_text(CollectLocation v) noexcept {
    return json_enum(static_cast<const CollectLocation*>(nullptr)).json_name(v);
}

std::string_view fmt_data_format(DataFormat v) noexcept { return v == DataFormat::Json ? "json" : "text"; }

CollectLocation collect_location(const NonIdentityHttpCollectRequest& r) noexcept {
    return std::holds_alternative<HeaderAsText>(r) ? CollectLocation::Header : CollectLocation::Body;
}

const json::Enum<CollectLocation>& json_enum(const CollectLocation*) {
    static const auto e = json::Enum<CollectLocation>("CollectLocation")
                              .variant(CollectLocation::Header, "http.header", "Header")
                              .variant(CollectLocation::Body, "http.body", "Body")
                              .variant(CollectLocation::Identity, "http.identity", "Identity");
    return e;
}

const json::Enum<DataFormat>& json_enum(const DataFormat*) {
    static const auto e = json::Enum<DataFormat>("DataFormat")
                              .variant(DataFormat::Text, "text", "Text")
                              .variant(DataFormat::Json, "json", "Json");
    return e;
}

const json::Record<HttpCollectRequestUnchecked>& json_record(const HttpCollectRequestUnchecked*) {
    static const auto r = json::Record<HttpCollectRequestUnchecked>("HttpCollectRequestUnchecked")
                              .required("type", &HttpCollectRequestUnchecked::type)
                              .required("format", &HttpCollectRequestUnchecked::format)
                              .required("path", &HttpCollectRequestUnchecked::path);
    return r;
}

tl::expected<CheckedHttpCollectRequest, std::string> check_http_collect_request(HttpCollectRequestUnchecked r) {
    if (r.path.segments.empty()) {
        return tl::unexpected(std::string("Non-empty path to data required for valid HTTP collect requests"));
    }
    switch (r.type) {
        case CollectLocation::Header:
            if (r.path.segments.size() != 1) {
                return tl::unexpected("Expected a single segment for HTTP " +
                                      std::string(fmt_collect_location(r.type)) +
                                      " collect request, but provided path was " + fmt_http_path(r.path));
            }
            if (r.format != DataFormat::Text) {
                return tl::unexpected("Header collect requests must have a text format, but provided format was " +
                                      std::string(fmt_data_format(r.format)));
            }
            return CheckedHttpCollectRequest{
                NonIdentityHttpCollectRequest(HeaderAsText{std::move(r.path.segments[0])})};
        case CollectLocation::Body:
            if (r.format != DataFormat::Json) {
                return tl::unexpected("Body collect requests must have a json format, but provided format was " +
                                      std::string(fmt_data_format(r.format)));
            }
            return CheckedHttpCollectRequest{NonIdentityHttpCollectRequest(BodyAsJson{std::move(r.path)})};
        case CollectLocation::Identity:
            if (r.format != DataFormat::Json) {
                return tl::unexpected("Identity collect requests must have a json format, but provided format was " +
                                      std::string(fmt_data_format(r.format)));
            }
            return CheckedHttpCollectRequest{IdentityAsJson{std::move(r.path)}};
    }
    return tl::unexpected(std::string("unknown collect location"));
}

std::string fmt_checked_http_collect_request(const CheckedHttpCollectRequest& r) {
    return json::debug_text_multiline(r);
}

tl::expected<NonIdentityHttpCollectRequest, std::string> into_non_identity_collect_request(
    CheckedHttpCollectRequest r) {
    if (r.is_identity()) {
        return tl::unexpected("Expected a non-identity HTTP collect request, found " +
                              fmt_checked_http_collect_request(r));
    }
    return std::get<0>(std::move(r.request));
}

tl::expected<IdentityHttpCollectRequest, std::string> into_identity_collect_request(CheckedHttpCollectRequest r) {
    if (!r.is_identity()) {
        return tl::unexpected("Expected an identity HTTP collect request, found " +
                              fmt_checked_http_collect_request(r));
    }
    return std::get<1>(std::move(r.request));
}

json::Result<NonIdentityHttpCollectRequest> read_base_collect_request(json::Cursor& c) {
    auto checked = read_checked(c);
    if (!checked) return json::fail(std::move(checked.error()));
    auto r = into_non_identity_collect_request(std::move(*checked));
    if (!r) return json::fail(custom_here(c, std::move(r.error())));
    return std::move(*r);
}

json::Result<HttpCollectRequest> deserialize_http_collect_request(std::string_view text) {
    return json::from_text<HttpCollectRequest>(text);
}

json::Result<HttpCollectRequest> deserialize_http_collect_request_from_value(const json::Value& value) {
    return json::from_value<HttpCollectRequest>(value);
}

}  // namespace velder::types

namespace velder::json {

using types::Overloaded;

Result<void> Codec<types::NonIdentityHttpCollectRequest>::read(Cursor& c,
                                                               types::NonIdentityHttpCollectRequest& out) const {
    auto r = types::read_base_collect_request(c);
    if (!r) return fail(std::move(r.error()));
    out = std::move(*r);
    return {};
}

void Codec<types::NonIdentityHttpCollectRequest>::debug(DebugWriter& d,
                                                        const types::NonIdentityHttpCollectRequest& v) const {
    std::visit(Overloaded{
                   [&](const types::HeaderAsText& h) {
                       d.begin_tuple("HeaderAsText");
                       d.item();
                       d.quoted(h.name);
                       d.end_tuple();
                   },
                   [&](const types::BodyAsJson& b) {
                       d.begin_tuple("BodyAsJson");
                       d.item();
                       Codec<types::HttpPath>{}.debug(d, b.path);
                       d.end_tuple();
                   },
               },
               v);
}

void Codec<types::IdentityAsJson>::debug(DebugWriter& d, const types::IdentityAsJson& v) const {
    d.begin_tuple("IdentityAsJson");
    d.item();
    Codec<types::HttpPath>{}.debug(d, v.path);
    d.end_tuple();
}

void Codec<types::CheckedHttpCollectRequest>::debug(DebugWriter& d, const types::CheckedHttpCollectRequest& v) const {
    if (v.is_identity()) {
        d.begin_tuple("Identity");
        d.item();
        Codec<types::IdentityAsJson>{}.debug(d, std::get<1>(v.request));
    } else {
        d.begin_tuple("NonIdentity");
        d.item();
        Codec<types::NonIdentityHttpCollectRequest>{}.debug(d, std::get<0>(v.request));
    }
    d.end_tuple();
}

Result<void> Codec<types::HttpCollectRequest>::read(Cursor& c, types::HttpCollectRequest& out) const {
    auto k = c.peek();
    if (!k) return fail(k.error());
    if (*k == Kind::Object) {
        auto base = types::read_base_collect_request(c);
        if (!base) return fail(std::move(base.error()));
        out.base_request = std::move(*base);
        out.refinement_requests.clear();
        return {};
    }
    if (*k == Kind::Array) {
        auto r = types::read_list(c);
        if (!r) return fail(std::move(r.error()));
        out = std::move(*r);
        return {};
    }
    return fail(c.invalid_type(types::kNotOneOrList));
}

void Codec<types::HttpCollectRequest>::debug(DebugWriter& d, const types::HttpCollectRequest& v) const {
    d.begin_struct("HttpCollectRequest");
    d.field("base_request");
    Codec<types::NonIdentityHttpCollectRequest>{}.debug(d, v.base_request);
    d.field("refinement_requests");
    Codec<std::vector<types::IdentityAsJson>>{}.debug(d, v.refinement_requests);
    d.end_struct();
}

}  // namespace velder::json
