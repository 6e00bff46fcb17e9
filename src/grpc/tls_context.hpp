#pragma once
// The TLS client context of a command channel: peer verification against the
// system's roots (OpenSSL's default verify paths) plus extra PEM roots, TLS
// 1.2 or later, and ALPN offering only "h2". Built for every connection
// attempt, because the extra roots are re-read for each one.
#include <memory>
#include <string>
#include <vector>

#include <openssl/types.h>
#include <tl/expected.hpp>

#include "grpc/transport_error.hpp"

namespace velder::grpc::detail {

struct SslCtxFree {
    void operator()(SSL_CTX* ctx) const noexcept;
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

// Each text holds one or more PEM certificates; a text without any, or with a
// damaged one, is refused.
tl::expected<SslCtxPtr, TransportError> make_h2_client_context(bool use_system_roots,
                                                                const std::vector<std::string>& extra_root_pems);

// The last OpenSSL error's reason text, or `fallback`; clears the error queue.
std::string openssl_error_text(const char* fallback);

}  // namespace velder::grpc::detail
