#include "httpclient/http_error.hpp"

namespace velder::httpclient {

namespace {

std::string stage_text(HttpErrorStage stage, const std::string& url) {
    const auto with_url = [&url](std::string text) {
        if (!url.empty()) text += " for url (" + url + ")";
        return text;
    };
    switch (stage) {
        case HttpErrorStage::Build: return with_url("builder error");
        case HttpErrorStage::Send: return with_url("error sending request");
        case HttpErrorStage::Redirect: return with_url("error following redirect");
        case HttpErrorStage::Body: return with_url("error reading response body");
    }
    return "http client error";
}

}  // namespace

std::string_view to_string(HttpErrorKind kind) noexcept {
    switch (kind) {
        case HttpErrorKind::Builder: return "Builder";
        case HttpErrorKind::Connect: return "Connect";
        case HttpErrorKind::Tls: return "Tls";
        case HttpErrorKind::Timeout: return "Timeout";
        case HttpErrorKind::Redirect: return "Redirect";
        case HttpErrorKind::TooManyRedirects: return "TooManyRedirects";
        case HttpErrorKind::Io: return "Io";
        case HttpErrorKind::Protocol: return "Protocol";
        case HttpErrorKind::BodyLimit: return "BodyLimit";
        case HttpErrorKind::Cancelled: return "Cancelled";
    }
    return "Unknown";
}

HttpError::HttpError(HttpErrorKind kind, HttpErrorStage stage, std::string url, const std::vector<std::string>& causes)
    : kind_(kind), stage_(stage), url_(std::move(url)), text_(stage_text(stage, url_)) {
    for (auto it = causes.rbegin(); it != causes.rend(); ++it) {
        cause_ = std::make_shared<const base::TextError>(*it, std::move(cause_));
    }
}

}  // namespace velder::httpclient
