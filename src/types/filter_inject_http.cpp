#include "types/filter_inject_http.hpp"

namespace velder::types {

const json::Record<VelderDirectiveFiltersInjectHTTP>& json_record(const VelderDirectiveFiltersInjectHTTP*) {
    using T = VelderDirectiveFiltersInjectHTTP;
    static const auto r = json::Record<T>("VelderDirectiveFiltersInjectHTTP")
                              .optional({"header_filters", "headers"}, &T::header_filters)
                              .optional({"query_param_filters", "queryParameters"}, &T::query_param_filters)
                              .optional({"content_type", "contentType"}, &T::content_type)
                              .optional({"body_filters", "body"}, &T::body_filters)
                              .optional({"match_filter", "match"}, &T::match_filter)
                              .optional("signature", &T::signature);
    return r;
}

}  // namespace velder::types
