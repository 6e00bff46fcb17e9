#pragma once
// The client side of a Kerberos security context over GSSAPI (the krb5
// mechanism, not SPNEGO), with the default initiator credentials: the ticket
// cache of KRB5CCNAME, else the client keytab of KRB5_CLIENT_KTNAME.
//
//   auto started = start_krb5_context("HTTP/host@REALM");   // first token to send
//   ... send started->token, receive the server's token ...
//   auto done = finish_krb5_context(std::move(started->context), server_token);
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace velder::platform {

class Krb5Context {
public:
    Krb5Context();
    ~Krb5Context();
    Krb5Context(const Krb5Context&) = delete;
    Krb5Context& operator=(const Krb5Context&) = delete;
    struct Handle;
    std::unique_ptr<Handle> handle;
};

struct StartedKrb5Context {
    std::unique_ptr<Krb5Context> context;
    std::vector<std::uint8_t> token;
};

// `principal` is a krb5 principal name ("HTTP/host@REALM"); mutual
// authentication is asked for, so the server's reply token completes the
// context. Errors carry the GSSAPI status texts.
tl::expected<StartedKrb5Context, std::string> start_krb5_context(const std::string& principal);

// Runs the next step with the server's token; succeeds only when that
// completes the context.
tl::expected<void, std::string> finish_krb5_context(std::unique_ptr<Krb5Context> context,
                                                    std::span<const std::uint8_t> token);

// The krb5 default realm of the configuration (KRB5_CONFIG).
tl::expected<std::string, std::string> krb5_default_realm();

}  // namespace velder::platform
