#include "signing/credentials.hpp"

#include "signing/digest.hpp"

namespace velder::signing {

Credentials::Credentials(std::string access_key_id, std::string secret_access_key,
                         std::optional<std::string> session_token, std::string provider_name,
                         std::optional<std::chrono::system_clock::time_point> expiry)
    : access_key_id_(std::move(access_key_id)),
      secret_access_key_(std::move(secret_access_key)),
      session_token_(std::move(session_token)),
      provider_name_(std::move(provider_name)),
      expiry_(expiry) {}

Credentials::~Credentials() {
  // A moved-from string may still own a buffer; wipe whatever capacity is there.
  detail::wipe(secret_access_key_.data(), secret_access_key_.capacity());
  if (session_token_) detail::wipe(session_token_->data(), session_token_->capacity());
}

std::string Credentials::debug_string() const {
  std::string out = "Credentials { provider_name: \"" + provider_name_ + "\", access_key_id: \"" + access_key_id_ +
                    "\", secret_access_key: \"** redacted **\", session_token: ";
  out += session_token_ ? "Some(\"** redacted **\")" : "None";
  out += ", expiry: ";
  out += expiry_ ? "Some(..)" : "None";
  out += " }";
  return out;
}

}  // namespace velder::signing
