#pragma once

#include <chrono>
#include <optional>
#include <ostream>
#include <string>

namespace velder::signing {

// AWS credentials for one signing. The secret access key and the session token
// never appear in the debug form; their memory is wiped when the object dies.
class Credentials {
 public:
  Credentials(std::string access_key_id, std::string secret_access_key, std::optional<std::string> session_token,
              std::string provider_name = "korvel-provider",
              std::optional<std::chrono::system_clock::time_point> expiry = std::nullopt);
  Credentials(const Credentials&) = default;
  Credentials(Credentials&&) noexcept = default;
  Credentials& operator=(const Credentials&) = default;
  Credentials& operator=(Credentials&&) noexcept = default;
  ~Credentials();

  const std::string& access_key_id() const noexcept { return access_key_id_; }
  const std::string& secret_access_key() const noexcept { return secret_access_key_; }
  const std::optional<std::string>& session_token() const noexcept { return session_token_; }
  const std::string& provider_name() const noexcept { return provider_name_; }
  const std::optional<std::chrono::system_clock::time_point>& expiry() const noexcept { return expiry_; }

  // Credentials { provider_name: "...", access_key_id: "...", secret_access_key: "** redacted **", ... }
  std::string debug_string() const;
  friend std::ostream& operator<<(std::ostream& os, const Credentials& c) { return os << c.debug_string(); }

 private:
  std::string access_key_id_;
  std::string secret_access_key_;
  std::optional<std::string> session_token_;
  std::string provider_name_;
  std::optional<std::chrono::system_clock::time_point> expiry_;
};

}  // namespace velder::signing
