#include "types/collect_http_path.hpp"

namespace velder::types {

tl::expected<HttpPath, std::string> parse_http_path(std::string_view text) {
    HttpPath path;
    std::size_t start = 0;
    for (;;) {
        auto dot = text.find('.', start);
        auto segment = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (segment.empty()) {
            return tl::unexpected("HttpPaths must not contain empty segments, but the provided path is '" +
                                  std::string(text) + "'");
        }
        path.segments.emplace_back(segment);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return path;
}

std::string fmt_http_path(const HttpPath& path) {
    std::string out;
    for (std::size_t i = 0; i < path.segments.size(); ++i) {
        if (i) out += '.';
        out += path.segments[i];
    }
    return out;
}

}  // namespace velder::types

namespace velder::json {

Result<void> Codec<types::HttpPath>::read(Cursor& c, types::HttpPath& out) const {
    auto text = c.read_string();
    if (!text) return fail(text.error());
    auto path = types::parse_http_path(*text);
    if (!path) return fail(c.locate(Error::custom(std::move(path.error()))));
    out = std::move(*path);
    return {};
}

void Codec<types::HttpPath>::write(Writer& w, const types::HttpPath& v) const { w.string(types::fmt_http_path(v)); }

void Codec<types::HttpPath>::debug(DebugWriter& d, const types::HttpPath& v) const {
    d.begin_struct("HttpPath");
    d.field("segments");
    Codec<std::vector<std::string>>{}.debug(d, v.segments);
    d.end_struct();
}

}  // namespace velder::json
