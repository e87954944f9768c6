#pragma once

#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/utils/error/error.hpp"

// Reading certificates and keys in-process, with the TLS library the agent
// already links, rather than running a program per file: PEM text, the facts
// of a certificate, whether a key belongs to it, its names and fingerprint,
// and the library's own words when it fails.
namespace quendril::pki {

// Owns an object the TLS library handed out, freed by the library's own
// function: Owned<X509, X509_free>.
template <auto Free>
struct Freer {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
template <class T, auto Free>
using Owned = std::unique_ptr<T, Freer<Free>>;
using Certificate = Owned<X509, X509_free>;

// The first certificate in the PEM text; blocks of other kinds before it (a
// key in a combined file) are skipped. Fails with "no certificate: " and the
// library's reason.
Result<Certificate> FirstCertificate(std::string_view pem);

// One armoured block of a PEM text.
struct PemBlock {
  std::string label;  // what its BEGIN line names: "CERTIFICATE", "PRIVATE KEY", …
  std::string der;    // its body, decoded
  size_t line = 0;    // the line of its BEGIN, counted from 1
};

// The blocks of a PEM text that holds nothing else: outside the blocks only
// blank lines, inside each only its base64 lines (no headers, as a key
// encrypted the old way has), each line's trailing blanks and carriage return
// aside. Fails saying what it found where, never quoting the text: "text
// outside a PEM block on line 3", "a CERTIFICATE block (line 1) without its
// END line". A label is capitals, digits, blanks and hyphens, at most 64 of
// them (a BEGIN line with any other is stray text), so an error names it as
// it is.
Result<std::vector<PemBlock>> ReadBlocks(std::string_view pem);

// Whether a PEM label names a private key in any of its forms ("PRIVATE
// KEY", "RSA PRIVATE KEY", "ENCRYPTED PRIVATE KEY", …).
bool IsPrivateKeyLabel(std::string_view label);

// Whether a block holds one certificate and nothing after it.
bool HoldsCertificate(const PemBlock& block);

// Whether a block holds a private key that can be read without a passphrase;
// the library's reason when it does not.
Result<void> HoldsPrivateKey(const PemBlock& block);

struct CertificateFacts {
  std::string CommonName;             // the subject's first common name; empty when it has none
  std::string Serial;                 // upper-case hexadecimal, as `openssl x509 -serial` shows it
  std::chrono::sys_seconds NotAfter;  // to 9999-12-31T23:59:59Z
};

// The facts of the first certificate in the PEM text.
Result<CertificateFacts> ReadCertificate(std::string_view pem);

// Whether the private key in `keyPem` belongs to the first certificate in
// `certPem`. An encrypted key is never decrypted (no passphrase is asked for)
// and fails to read.
Result<bool> KeyMatches(std::string_view certPem, std::string_view keyPem);

// Whether the first certificates of the two PEM texts are the same certificate.
Result<bool> SameFirstCertificate(std::string_view aPem, std::string_view bPem);

// Whether two certificates are the same certificate.
bool Same(const X509* a, const X509* b);

// The subject's first common name, as UTF-8; "" when it has none.
std::string CommonName(const X509* cert);

// The name a client would ask `pem`'s first certificate for: its first DNS
// name, else its common name ("" when it has neither).
Result<std::string> NameOf(std::string_view pem);

// The subject as RFC 2253 text, control and non-ASCII characters escaped:
// fit to show whoever presented it. "?" when it cannot be printed.
std::string Subject(const X509* cert);

// The SHA-256 fingerprint, upper-case hexadecimal bytes joined by colons as
// `openssl x509 -fingerprint -sha256` shows it; "?" when it cannot be taken.
std::string Fingerprint(const X509* cert);

// The library's reason for its last failure ("no start line"), "unreadable"
// when it gives none; the library's error queue is empty afterwards.
std::string LastReason();

// The library's first queued error in full ("error:0A00010B:SSL
// routines::wrong version number"), "no detail" when there is none; the
// queue is empty afterwards.
std::string FirstError();

}  // namespace quendril::pki
