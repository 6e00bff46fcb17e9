#include "grpc/message_codec.hpp"

#include <cstdint>

#include <google/protobuf/descriptor.h>

#include "grpc/text_escape.hpp"
#include "json/utf8.hpp"

namespace velder::grpc {

namespace {

using google::protobuf::FieldDescriptor;

constexpr int kMaxGroupDepth = 100;

std::string wire_type_name(unsigned wt) {
    switch (wt) {
        case 0: return "0 (varint)";
        case 1: return "1 (64-bit)";
        case 2: return "2 (length-delimited)";
        case 3: return "3 (start group)";
        case 4: return "4 (end group)";
        case 5: return "5 (32-bit)";
        default: return std::to_string(wt);
    }
}

class Reader {
public:
    explicit Reader(std::string_view bytes) : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}

    bool done() const noexcept { return p_ == end_; }

    // False when the input ends inside the varint or it runs past 64 bits.
    bool varint(std::uint64_t& out) noexcept {
        out = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (p_ == end_) return false;
            const auto b = static_cast<unsigned char>(*p_++);
            if (shift == 63 && b > 1) return false;
            out |= static_cast<std::uint64_t>(b & 0x7F) << shift;
            if ((b & 0x80) == 0) return true;
        }
        return false;
    }

    // A field key: a varint of at most 5 bytes, as protobuf reads keys (a
    // longer, zero-padded encoding of a small key is malformed there too).
    enum class Key { Ok, Cut, TooLong };
    Key key(std::uint64_t& out) noexcept {
        const char* start = p_;
        if (!varint(out)) return Key::Cut;
        return p_ - start > 5 ? Key::TooLong : Key::Ok;
    }

    bool skip(std::size_t n) noexcept {
        if (static_cast<std::size_t>(end_ - p_) < n) return false;
        p_ += n;
        return true;
    }

    bool bytes(std::size_t n, std::string_view& out) noexcept {
        if (static_cast<std::size_t>(end_ - p_) < n) return false;
        out = std::string_view(p_, n);
        p_ += n;
        return true;
    }

private:
    const char* p_;
    const char* end_;
};

class Decoder {
public:
    Decoder(std::string_view bytes, google::protobuf::Message& out)
        : in_(bytes), out_(out), name_(out.GetDescriptor()->name()) {}

    std::optional<DecodeError> run() {
        while (!in_.done()) {
            std::uint64_t key;
            const auto read = in_.key(key);
            if (read == Reader::Key::Cut) return fail("the input ends inside a field key");
            if (read == Reader::Key::TooLong) return fail("a field key takes more than 5 bytes");
            if (key > 0xFFFFFFFFULL) return fail("field key " + std::to_string(key) + " is out of range");
            const auto wt = static_cast<unsigned>(key & 7);
            const auto number = static_cast<std::uint32_t>(key >> 3);
            if (wt == 6 || wt == 7) return fail("invalid wire type " + std::to_string(wt));
            if (number == 0) return fail("invalid field number 0");
            const FieldDescriptor* field = out_.GetDescriptor()->FindFieldByNumber(static_cast<int>(number));
            if (field != nullptr && !field->is_repeated() && field->type() == FieldDescriptor::TYPE_STRING) {
                if (auto e = read_string(*field, wt)) return e;
            } else if (field != nullptr && !field->is_repeated() && field->type() == FieldDescriptor::TYPE_ENUM) {
                if (auto e = read_enum(*field, wt)) return e;
            } else if (auto e = skip_field(wt, number, 0)) {
                return e;
            }
        }
        return std::nullopt;
    }

private:
    DecodeError fail(const std::string& what) const { return DecodeError{"cannot decode " + name_ + ": " + what}; }
    DecodeError fail(const FieldDescriptor& f, const std::string& what) const {
        return DecodeError{"cannot decode " + name_ + "." + f.name() + ": " + what};
    }

    std::optional<DecodeError> read_string(const FieldDescriptor& f, unsigned wt) {
        if (wt != 2) return fail(f, "wire type " + wire_type_name(wt) + " where 2 (length-delimited) was expected");
        std::uint64_t len;
        if (!in_.varint(len)) return fail(f, "the input ends inside a length");
        std::string_view text;
        if (!in_.bytes(static_cast<std::size_t>(len), text)) {
            return fail(f, "the input ends inside a length-delimited value");
        }
        if (!json::is_valid_utf8(text)) return fail(f, "the text is not valid UTF-8");
        out_.GetReflection()->SetString(&out_, &f, std::string(text));
        return std::nullopt;
    }

    std::optional<DecodeError> read_enum(const FieldDescriptor& f, unsigned wt) {
        if (wt != 0) return fail(f, "wire type " + wire_type_name(wt) + " where 0 (varint) was expected");
        std::uint64_t v;
        if (!in_.varint(v)) return fail(f, "the input ends inside a varint");
        out_.GetReflection()->SetEnumValue(&out_, &f, static_cast<std::int32_t>(static_cast<std::uint32_t>(v)));
        return std::nullopt;
    }

    std::optional<DecodeError> skip_field(unsigned wt, std::uint32_t number, int depth) {
        std::uint64_t v;
        switch (wt) {
            case 0:
                if (!in_.varint(v)) return fail("the input ends inside a varint");
                return std::nullopt;
            case 1:
                if (!in_.skip(8)) return fail("the input ends inside a 64-bit value");
                return std::nullopt;
            case 5:
                if (!in_.skip(4)) return fail("the input ends inside a 32-bit value");
                return std::nullopt;
            case 2:
                if (!in_.varint(v)) return fail("the input ends inside a length");
                if (!in_.skip(static_cast<std::size_t>(v))) {
                    return fail("the input ends inside a length-delimited value");
                }
                return std::nullopt;
            case 3: {
                if (depth + 1 > kMaxGroupDepth) return fail("groups are nested too deeply");
                for (;;) {
                    std::uint64_t key;
                    const auto read = in_.key(key);
                    if (read == Reader::Key::Cut) return fail("the input ends inside a group");
                    if (read == Reader::Key::TooLong) return fail("a field key takes more than 5 bytes");
                    if (key > 0xFFFFFFFFULL) return fail("field key " + std::to_string(key) + " is out of range");
                    const auto inner_wt = static_cast<unsigned>(key & 7);
                    const auto inner_number = static_cast<std::uint32_t>(key >> 3);
                    if (inner_wt == 6 || inner_wt == 7) return fail("invalid wire type " + std::to_string(inner_wt));
                    if (inner_number == 0) return fail("invalid field number 0");
                    if (inner_wt == 4) {
                        if (inner_number != number) {
                            return fail("group " + std::to_string(number) + " ended by end-group key " +
                                        std::to_string(inner_number));
                        }
                        return std::nullopt;
                    }
                    if (auto e = skip_field(inner_wt, inner_number, depth + 1)) return e;
                }
            }
            case 4: return fail("end-group key " + std::to_string(number) + " without a group");
            default: return fail("invalid wire type " + std::to_string(wt));
        }
    }

    Reader in_;
    google::protobuf::Message& out_;
    std::string name_;
};

std::string camel_case(const std::string& schema_name) {
    std::string out;
    bool upper = true;
    for (char c : schema_name) {
        if (c == '_') {
            upper = true;
            continue;
        }
        if (upper) {
            out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
        } else {
            out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        }
        upper = false;
    }
    return out;
}

std::string field_text(const google::protobuf::Message& m, const FieldDescriptor& f) {
    const auto* r = m.GetReflection();
    switch (f.cpp_type()) {
        case FieldDescriptor::CPPTYPE_STRING: return quote_escaped(r->GetString(m, &f));
        case FieldDescriptor::CPPTYPE_ENUM: {
            const int n = r->GetEnumValue(m, &f);
            if (const auto* v = f.enum_type()->FindValueByNumber(n)) return camel_case(v->name());
            return std::to_string(n);
        }
        case FieldDescriptor::CPPTYPE_INT32: return std::to_string(r->GetInt32(m, &f));
        case FieldDescriptor::CPPTYPE_INT64: return std::to_string(r->GetInt64(m, &f));
        case FieldDescriptor::CPPTYPE_UINT32: return std::to_string(r->GetUInt32(m, &f));
        case FieldDescriptor::CPPTYPE_UINT64: return std::to_string(r->GetUInt64(m, &f));
        case FieldDescriptor::CPPTYPE_BOOL: return r->GetBool(m, &f) ? "true" : "false";
        default: return "..";
    }
}

}  // namespace

std::optional<DecodeError> decode_message(std::string_view bytes, google::protobuf::Message& out) {
    out.Clear();
    auto error = Decoder(bytes, out).run();
    if (error) out.Clear();
    return error;
}

std::string message_text(const google::protobuf::Message& message) {
    const auto* d = message.GetDescriptor();
    std::string out = d->name();
    if (d->field_count() == 0) return out;
    out += " { ";
    for (int i = 0; i < d->field_count(); ++i) {
        const FieldDescriptor* f = d->field(i);
        if (i > 0) out += ", ";
        out += f->name();
        out += ": ";
        out += f->is_repeated() ? std::string("[..]") : field_text(message, *f);
    }
    out += " }";
    return out;
}

}  // namespace velder::grpc
