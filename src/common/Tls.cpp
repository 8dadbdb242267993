/*
 * Wraps OpenSSL to fingerprint certificates, build a self-signed P-256 identity, check that a key
 * matches its certificate, and replace libcurl's peer check. Apply stores the host and the
 * normalized pin on a TTlsPeerCheck and has libcurl call SetUpContext when it builds its SSL
 * context. SetUpContext installs VerifyThunk with the object as its argument, so each handshake
 * runs Verify. Verify then records the seen fingerprint and any refusal reason on that same object
 * for later reading. OpenSSL objects sit in unique_ptr types with matching free functions, so they
 * are released when a function throws.
 */
#include "common/Tls.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <memory>

#include "common/Error.h"

namespace qb {

namespace {

struct TFreeBio {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct TFreeX509 {
    void operator()(X509* x) const { X509_free(x); }
};
struct TFreeKey {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using TBio = std::unique_ptr<BIO, TFreeBio>;
using TX509 = std::unique_ptr<X509, TFreeX509>;
using TKey = std::unique_ptr<EVP_PKEY, TFreeKey>;

// The BIO reads the caller's bytes in place, so text must outlive it.
TBio ReadBio(std::string_view text) {
    return TBio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// An empty or absent buffer gives an empty string.
std::string BioText(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}

// Null when the BIO cannot be made or no PEM certificate is found; only the first certificate is
// read.
TX509 ParseCertificate(std::string_view pem) {
    TBio bio = ReadBio(pem);
    return TX509(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

// Each digest byte becomes two upper-case hex digits from its high and low nibble, so 0x3F gives
// "3F". A digest failure gives an empty string.
std::string FingerprintOf(const X509* certificate) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (X509_digest(certificate, EVP_sha256(), digest, &size) != 1) return {};
    static const char kHex[] = "0123456789ABCDEF";
    std::string text = "SHA256:";
    for (unsigned int i = 0; i < size; ++i) {
        if (i > 0) text += ':';
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 15];
    }
    return text;
}

// The buffer is sized for IPv6, the larger form; IPv6 literals must come without brackets.
bool IsAddress(const std::string& host) {
    unsigned char buffer[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
           inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// The certificate serves as both issuer and subject in the context, as self-signing needs.
// X509_add_ext stores its own copy, so the local extension is freed in every case.
bool AddExtension(X509* certificate, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, certificate, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (extension == nullptr) return false;
    const bool added = X509_add_ext(certificate, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return added;
}

// Adapts the static member to OpenSSL's callback signature.
int VerifyThunk(X509_STORE_CTX* ctx, void* self) { return TTlsPeerCheck::Verify(ctx, self); }

// The callback replaces OpenSSL's whole verification, so Verify must run X509_verify_cert itself.
CURLcode SetUpContext(CURL* /*curl*/, void* ssl_ctx, void* self) {
    SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(ssl_ctx), &VerifyThunk, self);
    return CURLE_OK;
}

}  // namespace

std::string CertificateFingerprint(std::string_view certificate_pem) {
    TX509 certificate = ParseCertificate(certificate_pem);
    if (!certificate) throw ESoftException("The text holds no PEM certificate");
    return FingerprintOf(certificate.get());
}

// Only the exact prefixes "SHA256:" and "sha256:" are removed. Colons anywhere are dropped, any
// other non-hex character gives empty, and exactly 64 digits are required, which
// CertificateFingerprint's output yields once its prefix and colons are gone.
std::string NormalizeFingerprint(std::string_view text) {
    if (text.size() >= 7 && (text.substr(0, 7) == "SHA256:" || text.substr(0, 7) == "sha256:")) {
        text.remove_prefix(7);
    }
    std::string hex;
    for (const char c : text) {
        if (c == ':') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
        hex += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return hex.size() == 64 ? hex : std::string();
}

TTlsIdentity CreateSelfSignedIdentity(const std::string& host_name) {
    TKey key(EVP_EC_gen("P-256"));
    TX509 certificate(X509_new());
    if (!key || !certificate) throw EHardException("Cannot create a TLS key");
    X509_set_version(certificate.get(), X509_VERSION_3);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof(serial));
    // Clearing the top bit keeps the DER integer positive.
    serial[0] &= 0x7f;  // a positive number
    BIGNUM* number = BN_bin2bn(serial, sizeof(serial), nullptr);
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate.get()));
    BN_free(number);
    // An hour back, so that a client whose clock lags a little accepts it.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    // 10*365*24*3600 = 315360000 seconds, ignoring leap days.
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 10L * 365 * 24 * 3600);
    X509_set_pubkey(certificate.get(), key.get());
    const std::string name = host_name.empty() ? "localhost" : host_name;
    X509_NAME* subject = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
    X509_set_issuer_name(certificate.get(), subject);
    std::string names = "DNS:localhost,IP:127.0.0.1,IP:::1";
    if (name != "localhost") names = (IsAddress(name) ? "IP:" : "DNS:") + name + "," + names;
    // Stops at the first failure, and the throw frees the key and certificate through their
    // holders.
    if (!AddExtension(certificate.get(), NID_subject_alt_name, names) ||
        !AddExtension(certificate.get(), NID_basic_constraints, "critical,CA:FALSE") ||
        !AddExtension(certificate.get(), NID_ext_key_usage, "serverAuth") ||
        X509_sign(certificate.get(), key.get(), EVP_sha256()) == 0) {
        throw EHardException("Cannot create a TLS certificate for " + name);
    }
    TBio cert_out(BIO_new(BIO_s_mem()));
    TBio key_out(BIO_new(BIO_s_mem()));
    if (!cert_out || !key_out || PEM_write_bio_X509(cert_out.get(), certificate.get()) != 1 ||
        PEM_write_bio_PrivateKey(key_out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
            1) {
        throw EHardException("Cannot write the TLS certificate");
    }
    // The private key is written without encryption.
    return {BioText(cert_out.get()), BioText(key_out.get())};
}

// Each failure has its own message, so the user can tell which file is wrong; no password is
// supplied, so a locked key fails to parse.
void CheckIdentity(const TTlsIdentity& identity) {
    TX509 certificate = ParseCertificate(identity.certificate_pem);
    if (!certificate) throw ESoftException("The certificate file holds no PEM certificate");
    TBio bio = ReadBio(identity.key_pem);
    TKey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key) throw ESoftException("The key file holds no PEM private key (or a locked one)");
    if (X509_check_private_key(certificate.get(), key.get()) != 1) {
        throw ESoftException("The key does not belong to the certificate");
    }
}

// Clears the previous handshake's results. Peer verification stays on so OpenSSL reaches the
// installed callback, which receives this object's address.
void TTlsPeerCheck::Apply(void* curl, const std::string& host, const std::string& ca_file,
                          const std::string& pinned) {
    host_ = host;
    pinned_ = NormalizeFingerprint(pinned);
    seen_.clear();
    reason_.clear();
    refused_ = false;
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    // Names are checked in Verify, where a pinned certificate may skip them.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    // An empty ca_file leaves libcurl's default authorities in place.
    if (!ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &SetUpContext);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, this);
}

// A leaf matching the pin is accepted at once, skipping chain and name checks. Otherwise the host
// is set as an IP or DNS name, and the full chain check decides.
int TTlsPeerCheck::Verify(void* store_ctx, void* self_ptr) {
    auto* ctx = static_cast<X509_STORE_CTX*>(store_ctx);
    auto* self = static_cast<TTlsPeerCheck*>(self_ptr);
    X509* leaf = X509_STORE_CTX_get0_cert(ctx);
    self->seen_ = leaf != nullptr ? FingerprintOf(leaf) : std::string();
    self->refused_ = false;
    self->reason_.clear();
    // An empty pin is never compared, so a missing leaf with an empty fingerprint cannot pass
    // here.
    if (!self->pinned_.empty() && NormalizeFingerprint(self->seen_) == self->pinned_) return 1;
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
    if (IsAddress(self->host_)) {
        X509_VERIFY_PARAM_set1_ip_asc(param, self->host_.c_str());
    } else {
        X509_VERIFY_PARAM_set1_host(param, self->host_.c_str(), self->host_.size());
    }
    if (X509_verify_cert(ctx) == 1) return 1;
    self->refused_ = true;
    self->reason_ = X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
    return 0;
}

// With a pin set, any refusal means the seen certificate differed from it, so that replaces
// OpenSSL's reason.
std::string TTlsPeerCheck::RefusalText() const {
    std::string text = "certificate not trusted: fingerprint " + seen_;
    if (!pinned_.empty()) {
        text += " (the certificate trusted for this host was another)";
    } else if (!reason_.empty()) {
        text += " (" + reason_ + ")";
    }
    return text;
}

}  // namespace qb
