#pragma once
// One registration attempt: POST the agent's build facts to the tenant's
// api host with the access token as bearer credential.
//
//   HttpRegistrant registrant(build_commit_id);
//   auto r = co_await registrant.register_velder(url, token, 5s);   // ok, or the attempt's error text
//
// Any 2xx is success and its body is never read. Every attempt builds its
// own HTTP client: the shared user agent and the `root_store_filepath` file
// are read afresh each time.
#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "controlplane/token.hpp"

namespace velder::controlplane {

inline constexpr std::string_view kRegistrationTarget = "korvel_controlplane::registration";
inline constexpr std::string_view kRegistrationFailedStatusText = "non-success status code from Korvel Cloud";
inline constexpr std::string_view kRegistrationRequestErrorPrefix = "Error when attempting to register the Velder: ";
inline constexpr std::string_view kRegistrationCertificateErrorPrefix = "Failed to load certificate for registration: ";

class Registrant {
public:
    virtual ~Registrant() = default;
    // One attempt against `url` with `token`'s access token and a total
    // time-out; keeps nothing between calls. The error is the text to log.
    virtual boost::asio::awaitable<tl::expected<void, std::string>> register_velder(
        std::string url, StoredToken token, std::chrono::milliseconds timeout) = 0;
};

// The production registrant. Its only field is a build constant: the commit
// id the body reports (the same value /health shows).
class HttpRegistrant final : public Registrant {
public:
    explicit HttpRegistrant(std::string git_sha) : git_sha_(std::move(git_sha)) {}

    boost::asio::awaitable<tl::expected<void, std::string>> register_velder(
        std::string url, StoredToken token, std::chrono::milliseconds timeout) override;

private:
    std::string git_sha_;
};

// {"assessment":{"gitSha":"<sha>","version":"1.25.3544"},"id":0}
std::string registration_body(std::string_view git_sha);

}  // namespace velder::controlplane
