// A self-signed certificate and key for 127.0.0.1 and localhost, made in
// memory with OpenSSL (EC P-256, valid for two days). One per test process.
#pragma once

#include <openssl/ssl.h>

#include <string>

namespace testnet {

class TlsIdentity {
public:
    static const TlsIdentity& localhost();
    ~TlsIdentity();
    TlsIdentity(const TlsIdentity&) = delete;
    TlsIdentity& operator=(const TlsIdentity&) = delete;

    // Makes `ctx` present this certificate.
    void useIn(SSL_CTX* ctx) const;
    std::string certificatePem() const;

private:
    TlsIdentity();
    EVP_PKEY* key_ = nullptr;
    X509* cert_ = nullptr;
};

}  // namespace testnet
