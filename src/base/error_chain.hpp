#pragma once
// Errors that carry their underlying causes, and their one-line text
// "outer; middle; root". Client errors (HTTP, gRPC, TLS) implement
// ChainedError and keep the error they wrap as their cause, so the root
// cause survives into log lines and error texts.
#include <memory>
#include <string>

namespace velder::base {

class ChainedError {
public:
    virtual ~ChainedError() = default;
    // Human-readable description of this error alone.
    virtual std::string display() const = 0;
    // The underlying error, owned by this one; null ends the chain.
    virtual const ChainedError* cause() const noexcept { return nullptr; }
};

// A text with an optional cause: enough for most wrappers.
class TextError final : public ChainedError {
public:
    explicit TextError(std::string text, std::shared_ptr<const ChainedError> cause = nullptr)
        : text_(std::move(text)), cause_(std::move(cause)) {}

    std::string display() const override { return text_; }
    const ChainedError* cause() const noexcept override { return cause_.get(); }
    const std::shared_ptr<const ChainedError>& shared_cause() const noexcept { return cause_; }

private:
    std::string text_;
    std::shared_ptr<const ChainedError> cause_;
};

// The display texts from the given error down to its root cause, joined by
// "; ", copied unchanged (an empty text still adds its separator).
std::string format_error_chain(const ChainedError& error);

}  // namespace velder::base
