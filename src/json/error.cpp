#include "json/error.hpp"

namespace velder::json {

std::string Error::text() const {
    if (!position_) return message_;
    return message_ + " at line " + std::to_string(position_->line) + " column " +
           std::to_string(position_->column);
}

Error Error::invalid_type(std::string_view unexpected, std::string_view expected) {
    return Error(ErrorKind::InvalidType,
                 "invalid type: " + std::string(unexpected) + ", expected " + std::string(expected));
}

Error Error::invalid_value(std::string_view unexpected, std::string_view expected) {
    return Error(ErrorKind::InvalidValue,
                 "invalid value: " + std::string(unexpected) + ", expected " + std::string(expected));
}

Error Error::invalid_length(std::size_t length, std::string_view expected) {
    return Error(ErrorKind::InvalidLength,
                 "invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}

Error Error::unknown_variant(std::span<const std::string_view> accepted) {
    std::string m = "unknown variant, expected ";
    if (accepted.empty()) {
        m += "no variants";
    } else if (accepted.size() == 1) {
        m += "`" + std::string(accepted[0]) + "`";
    } else if (accepted.size() == 2) {
        m += "`" + std::string(accepted[0]) + "` or `" + std::string(accepted[1]) + "`";
    } else {
        m += "one of ";
        for (std::size_t i = 0; i < accepted.size(); ++i) {
            if (i) m += ", ";
            m += "`" + std::string(accepted[i]) + "`";
        }
    }
    return Error(ErrorKind::UnknownVariant, std::move(m));
}

Error Error::missing_field(std::string_view name) {
    return Error(ErrorKind::MissingField, "missing field `" + std::string(name) + "`");
}

Error Error::duplicate_field(std::string_view name) {
    return Error(ErrorKind::DuplicateField, "duplicate field `" + std::string(name) + "`");
}

Error Error::custom(std::string message) { return Error(ErrorKind::Custom, std::move(message)); }

}  // namespace velder::json
