#include "net/pem.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

namespace velder::net {

bool PemCertificates::damaged() const noexcept {
    const bool clean_end = ERR_GET_LIB(last_error) == ERR_LIB_PEM && ERR_GET_REASON(last_error) == PEM_R_NO_START_LINE;
    return last_error != 0 && !clean_end;
}

std::optional<PemCertificates> read_pem_certificates(std::string_view pem) {
    ERR_clear_error();
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                  &BIO_free);
    if (!bio) return std::nullopt;
    PemCertificates read;
    for (;;) {
        X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        if (!cert) break;
        read.certificates.push_back(std::move(cert));
    }
    read.last_error = ERR_peek_last_error();
    return read;
}

}  // namespace velder::net
