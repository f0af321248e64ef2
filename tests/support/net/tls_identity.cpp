#include "net/tls_identity.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace testnet {

namespace {

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};

// Builds a v3 extension from an OpenSSL config string such as "critical,CA:TRUE", with cert as
// both subject and issuer, as a self-signed certificate needs; throws when the string does not
// parse. X509_add_ext stores its own copy, so the local extension is freed here.
void addExtension(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) throw std::runtime_error("test certificate: bad extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

}  // namespace

TlsIdentity::TlsIdentity(bool rsa) {
    key_ = rsa ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048})
               : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    cert_ = X509_new();
    if (key_ == nullptr || cert_ == nullptr) throw std::runtime_error("test certificate: no key");
    // Version value 2 means X.509 v3, which the extensions added below require.
    X509_set_version(cert_, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
    // Valid from an hour before now, so a peer whose clock lags by up to an hour still accepts it,
    // until two days ahead.
    X509_gmtime_adj(X509_getm_notBefore(cert_), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert_), 2 * 24 * 3600);
    X509_set_pubkey(cert_, key_);
    X509_NAME* name = X509_get_subject_name(cert_);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                               0);
    // Issuer equals subject: the certificate is signed with its own key at the end.
    X509_set_issuer_name(cert_, name);
    addExtension(cert_, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    // CA:TRUE lets a client load this same certificate as its trust anchor.
    addExtension(cert_, NID_basic_constraints, "critical,CA:TRUE");
    if (X509_sign(cert_, key_, EVP_sha256()) == 0) throw std::runtime_error("test certificate: cannot sign");
}

TlsIdentity::~TlsIdentity() {
    X509_free(cert_);
    EVP_PKEY_free(key_);
}

const TlsIdentity& TlsIdentity::localhost() {
    // A function-local static is built once, even with concurrent first calls, and lives until
    // process exit.
    static const TlsIdentity identity(false);
    return identity;
}

const TlsIdentity& TlsIdentity::localhostRsa() {
    static const TlsIdentity identity(true);
    return identity;
}

void TlsIdentity::useIn(SSL_CTX* ctx) const {
    SSL_CTX_use_certificate(ctx, cert_);
    SSL_CTX_use_PrivateKey(ctx, key_);
}

std::string TlsIdentity::certificatePem() const {
    // The memory BIO is freed by the unique_ptr; data points into its buffer, so it is copied into
    // the string before the BIO goes.
    const std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), cert_);
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(len));
}

}  // namespace testnet
