#pragma once
// The failure value of the directive model: a message text or the JSON
// reader's error. Its display text is the message, or the reader's text with
// its position ("missing field `id` at line 1 column 42").
#include <string>
#include <variant>

#include "json/error.hpp"

namespace velder::directive {

class DirectiveError {
public:
    explicit DirectiveError(std::string message) : error_(std::move(message)) {}
    explicit DirectiveError(json::Error error) : error_(std::move(error)) {}

    bool is_json() const noexcept { return std::holds_alternative<json::Error>(error_); }
    // The reader's error, when this is one.
    const json::Error* json_error() const noexcept { return std::get_if<json::Error>(&error_); }
    std::string text() const;

private:
    std::variant<std::string, json::Error> error_;
};

}  // namespace velder::directive
