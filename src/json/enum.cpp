#include "json/enum.hpp"

namespace velder::json {

Result<std::size_t> begin_tagged(Cursor& c, std::span<const std::string_view> names, std::string_view expecting) {
    auto k = c.peek();
    if (!k) return fail(k.error());
    if (*k != Kind::Object) return fail(c.invalid_type(expecting));
    if (auto r = c.begin_object(); !r) return fail(r.error());
    auto key = c.object_next(true);
    if (!key) return fail(key.error());
    if (!*key) return fail(c.locate(Error(ErrorKind::Syntax, "expected value")));
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == **key) return i;
    }
    return fail(c.locate(Error::unknown_variant(names)));
}

Result<void> end_tagged(Cursor& c) {
    auto key = c.object_next(false);
    if (!key) return fail(key.error());
    if (*key) return fail(c.locate(Error(ErrorKind::Syntax, "expected `}`")));
    return {};
}

}  // namespace velder::json
