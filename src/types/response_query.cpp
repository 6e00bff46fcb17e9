#include "types/response_query.hpp"

namespace velder::types {

tl::expected<ResponseQuery, std::string> check_response_query(ResponseQueryUnchecked q) {
    if (!q.value_collect && !q.value_collect_multi) {
        return tl::unexpected(std::string("ResponseQuery must specify either value_collect or value_collect_multi"));
    }
    if (q.value_collect && q.value_collect_multi) {
        return tl::unexpected(
            std::string("ResponseQuery must have exactly one of value_collect or value_collect_multi, not both"));
    }
    if (q.cache_with && q.cache_duration) {
        return tl::unexpected(
            std::string("ResponseQuery must have exactly one of cache_with or cache_duration, not both"));
    }
    if (!q.cache_with && !q.cache_duration) {
        return tl::unexpected(std::string("ResponseQuery must specify either cache_with or cache_duration"));
    }
    ResponseQuery out;
    out.field_template = std::move(q.field_template);
    out.value_collect = q.value_collect ? std::move(*q.value_collect) : std::move(*q.value_collect_multi);
    if (q.cache_with) {
        out.cache_with.source = std::move(*q.cache_with);
    } else {
        out.cache_with.source = *q.cache_duration;
    }
    return out;
}

const json::Record<ResponseQueryUnchecked>& json_record(const ResponseQueryUnchecked*) {
    using Q = ResponseQueryUnchecked;
    static const auto r = json::Record<Q>("ResponseQueryUnchecked")
                              .required({"field_template", "fieldTemplate"}, &Q::field_template)
                              .optional({"value_collect", "valueCollect"}, &Q::value_collect)
                              .optional({"value_collect_multi", "valueCollectMulti"}, &Q::value_collect_multi)
                              .optional({"cache_with", "cacheWith"}, &Q::cache_with)
                              .optional({"cache_duration", "cacheDuration"}, &Q::cache_duration);
    return r;
}

json::Result<ResponseQuery> deserialize_response_query(std::string_view text) {
    return json::from_text<ResponseQuery>(text);
}

json::Result<ResponseQuery> deserialize_response_query_from_value(const json::Value& value) {
    return json::from_value<ResponseQuery>(value);
}

json::Result<std::vector<ResponseQuery>> deserialize_response_query_list(std::string_view text) {
    return json::from_text<std::vector<ResponseQuery>>(text);
}

json::Result<std::vector<ResponseQuery>> deserialize_response_query_list_from_value(const json::Value& value) {
    return json::from_value<std::vector<ResponseQuery>>(value);
}

}  // namespace velder::types

namespace velder::json {

void Codec<types::CacheWith>::debug(DebugWriter& d, const types::CacheWith& v) const {
    if (const auto* r = std::get_if<types::HttpCollectRequest>(&v.source)) {
        d.begin_tuple("HttpCollectRequest");
        d.item();
        Codec<types::HttpCollectRequest>{}.debug(d, *r);
    } else {
        d.begin_tuple("RawSeconds");
        d.item();
        d.number(std::get<std::uint64_t>(v.source));
    }
    d.end_tuple();
}

Result<void> Codec<types::ResponseQuery>::read(Cursor& c, types::ResponseQuery& out) const {
    types::ResponseQueryUnchecked unchecked;
    if (auto r = Codec<types::ResponseQueryUnchecked>{}.read(c, unchecked); !r) return r;
    auto checked = types::check_response_query(std::move(unchecked));
    if (!checked) return fail(c.locate(Error::custom(std::move(checked.error()))));
    out = std::move(*checked);
    return {};
}

void Codec<types::ResponseQuery>::debug(DebugWriter& d, const types::ResponseQuery& v) const {
    d.begin_struct("ResponseQuery");
    d.field("field_template");
    d.quoted(v.field_template);
    d.field("value_collect");
    Codec<types::HttpCollectRequest>{}.debug(d, v.value_collect);
    d.field("cache_with");
    Codec<types::CacheWith>{}.debug(d, v.cache_with);
    d.end_struct();
}

}  // namespace velder::json
