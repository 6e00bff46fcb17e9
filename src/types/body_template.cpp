#include "types/body_template.hpp"

#include <array>
#include <optional>

namespace velder::types {

std::string body_template_text(const HttpBodyTemplate& t) {
    std::string out;
    json::TextWriter w(out);
    w.value(t.data);
    return out;
}

json::Result<HttpBodyTemplate> deserialize_http_body_template(std::string_view text) {
    return json::from_text<HttpBodyTemplate>(text);
}

json::Result<HttpBodyTemplate> deserialize_http_body_template_from_value(const json::Value& value) {
    return json::from_value<HttpBodyTemplate>(value);
}

}  // namespace velder::types

namespace velder::json {

namespace {

constexpr std::string_view kExpectTemplate = "internally tagged enum HttpBodyTemplate";
constexpr std::string_view kExpectArray = "struct variant HttpBodyTemplate::Json with 1 element";

Result<void> read_tag(Cursor& c) {
    static constexpr std::array<std::string_view, 1> kTags{"json"};
    auto k = c.peek();
    if (!k) return fail(k.error());
    if (*k != Kind::String) return fail(c.invalid_type("variant identifier"));
    auto tag = c.read_string();
    if (!tag) return fail(tag.error());
    if (*tag != kTags[0]) return fail(c.locate(Error::unknown_variant(kTags)));
    return {};
}

Result<void> read_object(Cursor& c, types::HttpBodyTemplate& out) {
    if (auto r = c.begin_object(); !r) return r;
    bool have_tag = false;
    std::optional<Value> data;
    for (bool first = true;; first = false) {
        auto key = c.object_next(first);
        if (!key) return fail(key.error());
        if (!*key) break;
        if (**key == "type") {
            if (have_tag) return fail(c.locate(Error::duplicate_field("type")));
            if (auto r = read_tag(c); !r) return r;
            have_tag = true;
        } else if (**key == "data") {
            if (data) return fail(c.locate(Error::duplicate_field("data")));
            auto v = c.read_value();
            if (!v) return fail(v.error());
            data = std::move(*v);
        } else if (auto r = c.skip(); !r) {
            return r;
        }
    }
    if (!have_tag) return fail(c.locate(Error::missing_field("type")));
    if (!data) return fail(c.locate(Error::missing_field("data")));
    out.data = std::move(*data);
    return {};
}

Result<void> read_array(Cursor& c, types::HttpBodyTemplate& out) {
    if (auto r = c.begin_array(); !r) return r;
    auto more = c.array_next(true);
    if (!more) return fail(more.error());
    if (!*more) return fail(c.locate(Error::missing_field("type")));
    if (auto r = read_tag(c); !r) return r;
    more = c.array_next(false);
    if (!more) return fail(more.error());
    if (!*more) return fail(c.locate(Error::invalid_length(0, kExpectArray)));
    auto v = c.read_value();
    if (!v) return fail(v.error());
    more = c.array_next(false);
    if (!more) return fail(more.error());
    if (*more) {
        // Count the fields given after the tag, for the message.
        std::size_t total = 1;
        do {
            if (auto r = c.skip(); !r) return r;
            ++total;
            more = c.array_next(false);
            if (!more) return fail(more.error());
        } while (*more);
        return fail(c.locate(Error::invalid_length(total, kExpectArray)));
    }
    out.data = std::move(*v);
    return {};
}

}  // namespace

Result<void> Codec<types::HttpBodyTemplate>::read(Cursor& c, types::HttpBodyTemplate& out) const {
    auto k = c.peek();
    if (!k) return fail(k.error());
    if (*k == Kind::Object) return read_object(c, out);
    if (*k == Kind::Array) return read_array(c, out);
    return fail(c.invalid_type(kExpectTemplate));
}

void Codec<types::HttpBodyTemplate>::debug(DebugWriter& d, const types::HttpBodyTemplate&) const {
    d.begin_struct("Json");
    d.field("data");
    d.raw(kRedacted);
    d.end_struct();
}

}  // namespace velder::json
