// A self-signed certificate and key for 127.0.0.1 and localhost, made in
// memory with OpenSSL, valid for two days; one of each kind per test process.
// EC P-256 is quick to make; RSA 2048 is what most production servers
// present, with bigger full handshakes.
#pragma once

#include <openssl/ssl.h>

#include <string>

namespace testnet {

class TlsIdentity {
public:
    static const TlsIdentity& localhost();     // EC P-256
    static const TlsIdentity& localhostRsa();  // RSA 2048
    ~TlsIdentity();
    TlsIdentity(const TlsIdentity&) = delete;
    TlsIdentity& operator=(const TlsIdentity&) = delete;

    // Makes `ctx` present this certificate.
    void useIn(SSL_CTX* ctx) const;
    std::string certificatePem() const;

private:
    explicit TlsIdentity(bool rsa);
    EVP_PKEY* key_ = nullptr;
    X509* cert_ = nullptr;
};

}  // namespace testnet
