#include <gtest/gtest.h>

#include "base/error_chain.hpp"

namespace velder::base {
namespace {

std::shared_ptr<const ChainedError> chain(std::vector<std::string> texts) {
    std::shared_ptr<const ChainedError> e;
    for (auto it = texts.rbegin(); it != texts.rend(); ++it) e = std::make_shared<TextError>(*it, e);
    return e;
}

TEST(ErrorChain, JoinsOuterToRootWithSeparatorsOnlyBetween) {
    struct Case {
        std::vector<std::string> texts;
        std::string expected;
    };
    const Case cases[] = {
        {{"request failed"}, "request failed"},
        {{"outer", "middle", "root"}, "outer; middle; root"},
        {{"outer", ""}, "outer; "},
        {{"", "root"}, "; root"},
        {{"", "", ""}, "; ; "},
        // Texts are copied unchanged: separators, line breaks, blanks, repeats.
        {{"a; b", " spaced \n", "a; b"}, "a; b;  spaced \n; a; b"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_error_chain(*chain(c.texts)), c.expected);
}

// A client error type that owns its cause by value, as the HTTP and gRPC
// client errors do.
class IoError final : public ChainedError {
public:
    std::string display() const override { return "connection reset by peer"; }
};

class HttpError final : public ChainedError {
public:
    std::string display() const override { return "error sending request for url (https://x/)"; }
    const ChainedError* cause() const noexcept override { return &io_; }

private:
    IoError io_;
};

TEST(ErrorChain, WorksThroughTheInterfaceWithOwnedCauses) {
    HttpError http;
    EXPECT_EQ(format_error_chain(http), "error sending request for url (https://x/); connection reset by peer");
    TextError wrapped("Error when attempting to register the Velder", std::make_shared<HttpError>());
    EXPECT_EQ(format_error_chain(wrapped),
              "Error when attempting to register the Velder; error sending request for url (https://x/); "
              "connection reset by peer");
}

}  // namespace
}  // namespace velder::base
