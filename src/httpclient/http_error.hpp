#pragma once
// Errors of the outbound HTTP client. The error's own text names the stage
// and the URL ("error sending request for url (https://host/x)"); the causes
// below it say why, down to the root ("error trying to connect", then
// "Connection refused"). format_error_chain() writes the whole chain.
// Passwords in URLs are masked.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error_chain.hpp"

namespace velder::httpclient {

enum class HttpErrorKind : std::uint8_t {
    Builder,    // the client or the request could not be built (bad root certificate, header, URL)
    Connect,    // resolution or TCP connection failed
    Tls,        // TLS handshake or certificate verification failed
    Timeout,    // the connect or total time-out passed
    Redirect,   // a redirect that cannot be followed: https to http, unusable Location
    TooManyRedirects,  // one redirect more than the client follows
    Io,         // sending or receiving failed after the connection was made
    Protocol,   // the response is not valid HTTP/1.x
    BodyLimit,  // the response body is larger than allowed
    Cancelled,  // the caller cancelled the request
};

// Where the request was when it failed.
enum class HttpErrorStage : std::uint8_t {
    Build,     // "builder error"
    Send,      // before the final response head: "error sending request for url (...)"
    Redirect,  // "error following redirect for url (...)"
    Body,      // "error reading response body for url (...)"
};

std::string_view to_string(HttpErrorKind kind) noexcept;

class HttpError final : public base::ChainedError {
public:
    // `url` is the display form (password already masked), empty when none.
    // `causes` run from the outermost to the root.
    HttpError(HttpErrorKind kind, HttpErrorStage stage, std::string url, const std::vector<std::string>& causes);

    HttpErrorKind kind() const noexcept { return kind_; }
    HttpErrorStage stage() const noexcept { return stage_; }
    // The URL the failing request went to (masked), empty when none.
    const std::string& url() const noexcept { return url_; }

    bool is_builder() const noexcept { return kind_ == HttpErrorKind::Builder; }
    // Establishing the connection failed (resolution, TCP or TLS), not by a time-out.
    bool is_connect() const noexcept { return kind_ == HttpErrorKind::Connect || kind_ == HttpErrorKind::Tls; }
    bool is_tls() const noexcept { return kind_ == HttpErrorKind::Tls; }
    bool is_timeout() const noexcept { return kind_ == HttpErrorKind::Timeout; }
    bool is_redirect() const noexcept {
        return kind_ == HttpErrorKind::Redirect || kind_ == HttpErrorKind::TooManyRedirects;
    }
    // The head arrived; reading the body failed.
    bool is_body() const noexcept { return stage_ == HttpErrorStage::Body; }

    std::string display() const override { return text_; }
    const base::ChainedError* cause() const noexcept override { return cause_.get(); }

private:
    HttpErrorKind kind_;
    HttpErrorStage stage_;
    std::string url_;
    std::string text_;
    std::shared_ptr<const base::ChainedError> cause_;
};

}  // namespace velder::httpclient
