#pragma once

// TLS helpers shared by the core and its clients (OpenSSL underneath):
// certificate fingerprints as people compare them, a self-signed identity
// for a core that has no certificate of its own, and the clients' check of
// the certificate a core shows, which accepts either a chain to a trusted
// authority that names the host, or one certificate trusted by its
// fingerprint.

#include <string>
#include <string_view>

namespace qb {

// "SHA256:" and the SHA-256 of the certificate's DER form as upper-case hex
// pairs joined by colons ("SHA256:3F:A0:..."), the form `openssl x509
// -fingerprint -sha256` shows. Raises ESoftException when the text holds no
// PEM certificate.
std::string CertificateFingerprint(std::string_view certificate_pem);

// The 64 hex digits of a fingerprint as typed (with or without "SHA256:",
// colons, any letter case), upper case; empty when the text is not one.
std::string NormalizeFingerprint(std::string_view text);

struct TTlsIdentity {
    std::string certificate_pem;
    std::string key_pem;
};

// A new P-256 key and a certificate for it signed by itself, valid for ten
// years, for host_name and the loopback names (localhost, 127.0.0.1, ::1).
TTlsIdentity CreateSelfSignedIdentity(const std::string& host_name);

// Raises ESoftException naming what is wrong when the certificate or the key
// does not parse, or the key does not belong to the certificate.
void CheckIdentity(const TTlsIdentity& identity);

// The clients' certificate check, installed on a libcurl easy handle. The
// object must outlive every transfer of the handle.
class TTlsPeerCheck {
public:
    // host: as in the URL (a name or an address, IPv6 without brackets).
    // ca_file: the PEM authorities to trust (empty: the system's). pinned: a fingerprint (any form
    // NormalizeFingerprint takes) whose certificate is accepted whatever its chain and names.
    void Apply(void* curl, const std::string& host, const std::string& ca_file,
               const std::string& pinned);

    // The fingerprint of the certificate the server showed in the last
    // handshake (empty before one).
    const std::string& SeenFingerprint() const { return seen_; }
    // Whether the last handshake ended because the certificate was not
    // trusted, and why ("self-signed certificate", "hostname mismatch").
    bool Refused() const { return refused_; }
    const std::string& Reason() const { return reason_; }
    // "certificate not trusted: fingerprint SHA256:... (reason)".
    std::string RefusalText() const;

    // Called by OpenSSL in place of its own chain check.
    static int Verify(void* store_ctx, void* self);

private:
    std::string host_;
    std::string pinned_;
    std::string seen_;
    std::string reason_;
    bool refused_ = false;
};

}  // namespace qb
