#pragma once
// Declarative description of a C++ struct as a JSON record, used to read it
// (from text or from a Value, with the same results), write it and print its
// debug form.
//
//   struct ClientWorkload { std::optional<std::string> id, name; bool tls = false; };
//
//   const json::Record<ClientWorkload>& json_record(const ClientWorkload*) {  // found by ADL
//       static const auto r = json::Record<ClientWorkload>("ClientWorkload")
//           .optional("id", &ClientWorkload::id)
//           .optional("name", &ClientWorkload::name)
//           .defaulted("tls", &ClientWorkload::tls, json::NullAsDefault<bool>{});
//       return r;
//   }
//
// A field is named {"field_name", "jsonKey"} (or one name for both): the
// JSON key is matched and written, the field name shows in the debug form.
//
// Reading (object form):
//   - members matched by exact, case-sensitive key; unknown members skipped
//     (any depth, exempt from the depth limit);
//   - a known key given twice: "duplicate field `key`" (also after a null);
//   - after the object closes, the first missing required key in declared
//     order: "missing field `key`";
//   - optional/defaulted fields keep the value of a default-constructed T
//     when absent (put defaults in member initializers).
// Reading (array form): the values in declared order. Required and optional
// fields must be present; defaulted fields may be left off at the end. Too
// few: "invalid length N, expected struct Name with M elements"; too many:
// the same error with the total count.
// Any other JSON value: "invalid type: ..., expected struct Name".
//
// Writing: an object with the members in declared order (or sorted, through
// Style::Sorted); omit_if_none() leaves an empty optional out instead of
// writing null; flattened() fields write their record's members inline.
// Debug form: Name { field: value, ... }; redacted() prints ***REDACTED***.
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "json/codec.hpp"

namespace velder::json {

// A field's debug name and JSON key.
struct Names {
    Names(const char* both) : field(both), key(both) {}
    Names(std::string_view both) : field(both), key(both) {}
    Names(std::string_view field_name, std::string_view json_key) : field(field_name), key(json_key) {}
    std::string field;
    std::string key;
};

enum class Presence : std::uint8_t {
    Required,   // absent key: missing field; array form: must be present
    Optional,   // absent key: default value; array form: must be present
    Defaulted,  // absent key: default value; array form: may be left off at the end
};

template <class T>
class Record {
public:
    explicit Record(std::string_view type_name)
        : name_(type_name), expecting_("struct " + std::string(type_name)) {}

    template <class M>
    Record& required(Names n, M T::*m) { return add(std::move(n), m, Presence::Required, Codec<M>{}); }
    template <class M, class C>
    Record& required(Names n, M T::*m, C codec) { return add(std::move(n), m, Presence::Required, std::move(codec)); }

    template <class M>
    Record& optional(Names n, M T::*m) { return add(std::move(n), m, Presence::Optional, Codec<M>{}); }
    template <class M, class C>
    Record& optional(Names n, M T::*m, C codec) { return add(std::move(n), m, Presence::Optional, std::move(codec)); }

    template <class M>
    Record& defaulted(Names n, M T::*m) { return add(std::move(n), m, Presence::Defaulted, Codec<M>{}); }
    template <class M, class C>
    Record& defaulted(Names n, M T::*m, C codec) { return add(std::move(n), m, Presence::Defaulted, std::move(codec)); }

    // A member whose record is written inline (its members at this place,
    // under their own keys; nothing when an optional one is empty). Write
    // only: reading leaves it default. M is a record or optional record.
    template <class M>
    Record& flattened(Names n, M T::*m);

    // Modifiers of the field added last.
    Record& redacted() { last().redacted = true; return *this; }
    Record& omit_if_none() {
        if (!last().is_none) throw std::logic_error("omit_if_none on a field that is not optional");
        last().omit_if_none = true;
        return *this;
    }

    // Expectation texts ("struct Name", "struct Name with N elements").
    Record& expecting(std::string text) { expecting_ = std::move(text); return *this; }
    Record& expecting_len(std::string text) { expecting_len_ = std::move(text); return *this; }

    const std::string& name() const noexcept { return name_; }

    Result<void> read(Cursor& c, T& out) const;
    void write(Writer& w, const T& v) const;
    // The members alone, into an object the caller has begun.
    void write_members(Writer& w, const T& v) const;
    void debug(DebugWriter& d, const T& v) const;

private:
    struct Field {
        std::string name;
        std::string key;
        Presence presence = Presence::Required;
        bool redacted = false;
        bool omit_if_none = false;
        bool flatten = false;
        std::function<Result<void>(Cursor&, T&)> read;
        std::function<void(Writer&, const T&)> write;
        std::function<bool(const T&)> is_none;
        std::function<void(DebugWriter&, const T&)> debug;
    };

    template <class M, class C>
    Record& add(Names n, M T::*m, Presence p, C codec);
    Field& last() {
        if (fields_.empty()) throw std::logic_error("record modifier before any field");
        return fields_.back();
    }
    int find(std::string_view key) const noexcept {
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            if (!fields_[i].flatten && fields_[i].key == key) return static_cast<int>(i);
        }
        return -1;
    }
    std::string length_expectation() const;
    Result<void> read_object(Cursor& c, T& out) const;
    Result<void> read_array(Cursor& c, T& out) const;

    std::string name_;
    std::string expecting_;
    std::string expecting_len_;
    std::vector<Field> fields_;
};

// ---- records as codecs --------------------------------------------------

template <class T>
concept HasRecord = requires(const T* p) {
    { json_record(p) } -> std::same_as<const Record<T>&>;
};

template <class T>
    requires HasRecord<T>
struct Codec<T> {
    Result<void> read(Cursor& c, T& out) const { return json_record(static_cast<const T*>(nullptr)).read(c, out); }
    void write(Writer& w, const T& v) const { json_record(static_cast<const T*>(nullptr)).write(w, v); }
    void debug(DebugWriter& d, const T& v) const { json_record(static_cast<const T*>(nullptr)).debug(d, v); }
};

// ---- implementation -----------------------------------------------------

template <class T>
template <class M, class C>
Record<T>& Record<T>::add(Names n, M T::*m, Presence p, C codec) {
    static_assert(ReadCodec<C, M>, "the codec cannot read this member type");
    if (fields_.size() >= 64) throw std::logic_error("a record holds at most 64 fields");
    Field f;
    f.name = std::move(n.field);
    f.key = std::move(n.key);
    f.presence = p;
    f.read = [m, codec](Cursor& c, T& t) { return codec.read(c, t.*m); };
    if constexpr (WriteCodec<C, M>) {
        f.write = [m, codec](Writer& w, const T& t) { codec.write(w, t.*m); };
    } else {
        f.write = [](Writer&, const T&) { throw std::logic_error("record field without a JSON writer"); };
    }
    if constexpr (DebugCodec<C, M>) {
        f.debug = [m, codec](DebugWriter& d, const T& t) { codec.debug(d, t.*m); };
    } else {
        f.debug = [](DebugWriter& d, const T&) { d.raw(".."); };
    }
    if constexpr (requires(const M& v) { v.has_value(); }) {
        f.is_none = [m](const T& t) { return !(t.*m).has_value(); };
    }
    fields_.push_back(std::move(f));
    return *this;
}

template <class T>
template <class M>
Record<T>& Record<T>::flattened(Names n, M T::*m) {
    Field f;
    f.name = std::move(n.field);
    f.key = std::move(n.key);
    f.presence = Presence::Optional;
    f.flatten = true;
    f.read = [](Cursor&, T&) { return Result<void>(); };
    if constexpr (HasRecord<M>) {
        f.write = [m](Writer& w, const T& t) { json_record(static_cast<const M*>(nullptr)).write_members(w, t.*m); };
        f.debug = [m](DebugWriter& d, const T& t) { Codec<M>{}.debug(d, t.*m); };
    } else {
        using Inner = typename M::value_type;
        static_assert(HasRecord<Inner>, "flattened() needs a record or an optional record");
        f.write = [m](Writer& w, const T& t) {
            if (t.*m) json_record(static_cast<const Inner*>(nullptr)).write_members(w, *(t.*m));
        };
        f.debug = [m](DebugWriter& d, const T& t) { Codec<M>{}.debug(d, t.*m); };
    }
    fields_.push_back(std::move(f));
    return *this;
}

template <class T>
std::string Record<T>::length_expectation() const {
    if (!expecting_len_.empty()) return expecting_len_;
    std::size_t n = 0;
    for (const auto& f : fields_) n += f.flatten ? 0 : 1;
    return expecting_ + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

template <class T>
Result<void> Record<T>::read(Cursor& c, T& out) const {
    auto k = c.peek();
    if (!k) return fail(k.error());
    if (*k == Kind::Object) return read_object(c, out);
    if (*k == Kind::Array) return read_array(c, out);
    return fail(c.invalid_type(expecting_));
}

template <class T>
Result<void> Record<T>::read_object(Cursor& c, T& out) const {
    if (auto r = c.begin_object(); !r) return r;
    std::uint64_t seen = 0;
    for (bool first = true;; first = false) {
        auto key = c.object_next(first);
        if (!key) return fail(key.error());
        if (!*key) break;
        int i = find(**key);
        if (i < 0) {
            if (auto r = c.skip(); !r) return r;
            continue;
        }
        std::uint64_t bit = std::uint64_t{1} << i;
        if (seen & bit) return fail(c.locate(Error::duplicate_field(fields_[i].key)));
        seen |= bit;
        if (auto r = fields_[i].read(c, out); !r) return fail(c.locate(std::move(r.error())));
    }
    for (std::size_t i = 0; i < fields_.size(); ++i) {
        if (fields_[i].presence == Presence::Required && !(seen & (std::uint64_t{1} << i))) {
            return fail(c.locate(Error::missing_field(fields_[i].key)));
        }
    }
    return {};
}

template <class T>
Result<void> Record<T>::read_array(Cursor& c, T& out) const {
    if (auto r = c.begin_array(); !r) return r;
    std::size_t count = 0;
    bool closed = false;
    for (const auto& f : fields_) {
        if (f.flatten) continue;
        if (!closed) {
            auto more = c.array_next(count == 0);
            if (!more) return fail(more.error());
            closed = !*more;
        }
        if (closed) {
            if (f.presence != Presence::Defaulted) {
                return fail(c.locate(Error::invalid_length(count, length_expectation())));
            }
            continue;
        }
        if (auto r = f.read(c, out); !r) return fail(c.locate(std::move(r.error())));
        ++count;
    }
    if (closed) return {};
    auto more = c.array_next(count == 0);
    if (!more) return fail(more.error());
    if (!*more) return {};
    // Too many values: count them all for the message.
    std::size_t total = count;
    do {
        if (auto r = c.skip(); !r) return r;
        ++total;
        more = c.array_next(false);
        if (!more) return fail(more.error());
    } while (*more);
    return fail(c.locate(Error::invalid_length(total, length_expectation())));
}

template <class T>
void Record<T>::write(Writer& w, const T& v) const {
    w.begin_object();
    write_members(w, v);
    w.end_object();
}

template <class T>
void Record<T>::write_members(Writer& w, const T& v) const {
    for (const auto& f : fields_) {
        if (f.flatten) {
            f.write(w, v);
            continue;
        }
        if (f.omit_if_none && f.is_none(v)) continue;
        w.key(f.key);
        f.write(w, v);
    }
}

template <class T>
void Record<T>::debug(DebugWriter& d, const T& v) const {
    d.begin_struct(name_);
    for (const auto& f : fields_) {
        d.field(f.name);
        if (f.redacted) {
            d.raw(kRedacted);
        } else {
            f.debug(d, v);
        }
    }
    d.end_struct();
}

}  // namespace velder::json
