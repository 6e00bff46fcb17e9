#include "types/collected_http_data.hpp"

namespace velder::types {

namespace {

void hash_combine(std::size_t& seed, std::size_t h) noexcept {
    seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

}  // namespace

CollectedHttpData collected_http_data_from_request(const NonIdentityHttpCollectRequest& request,
                                                   std::optional<std::string> value) {
    CollectedHttpData out;
    out.value = std::move(value);
    if (const auto* h = std::get_if<HeaderAsText>(&request)) {
        out.location = CollectLocation::Header;
        // The check admits only one non-empty segment without ".", so this
        // always parses; fall back to the name as one segment regardless.
        auto path = parse_http_path(h->name);
        out.path = path ? std::move(*path) : HttpPath{{h->name}};
    } else {
        out.location = CollectLocation::Body;
        out.path = std::get<BodyAsJson>(request).path;
    }
    return out;
}

CollectedHttpData collected_http_data_from_request(const CheckedHttpCollectRequest& request,
                                                   std::optional<std::string> value) {
    if (request.is_identity()) {
        return CollectedHttpData{CollectLocation::Identity, std::get<1>(request.request).path, std::move(value)};
    }
    return collected_http_data_from_request(std::get<0>(request.request), std::move(value));
}

json::Value serialize_collected_http_data(const CollectedHttpData& data) { return json::to_value(data); }

std::size_t hash_value(const CollectedHttpData& data) noexcept {
    std::size_t seed = static_cast<std::size_t>(data.location);
    std::hash<std::string> h;
    hash_combine(seed, data.path.segments.size());
    for (const auto& s : data.path.segments) hash_combine(seed, h(s));
    hash_combine(seed, data.value.has_value());
    if (data.value) hash_combine(seed, h(*data.value));
    return seed;
}

}  // namespace velder::types

namespace velder::json {

void Codec<types::CollectedHttpData>::write(Writer& w, const types::CollectedHttpData& v) const {
    w.begin_object();
    w.key("path");
    w.string(types::fmt_http_path(v.path));
    w.key("type");
    w.string(types::collect_location_json_text(v.location));
    w.key("value");
    if (v.value) {
        w.string(*v.value);
    } else {
        w.null();
    }
    w.end_object();
}

void Codec<types::CollectedHttpData>::debug(DebugWriter& d, const types::CollectedHttpData& v) const {
    d.begin_struct("CollectedHttpData");
    d.field("location");
    Codec<types::CollectLocation>{}.debug(d, v.location);
    d.field("path");
    Codec<types::HttpPath>{}.debug(d, v.path);
    d.field("value");
    // Collected values may be credentials or personal data.
    d.redacted_option(v.value.has_value());
    d.end_struct();
}

}  // namespace velder::json
