/*
 * Reads certificates and private keys from PEM text in memory with OpenSSL and answers questions
 * about them. The three public functions all start from firstCertificate, so only the first
 * certificate of a text counts. Failures become errors carrying the library's reason, and the
 * error queue is emptied on the way, so that one call's failure cannot show up as the reason for a
 * later one.
 */
#include "app/status/pem.hpp"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>

#include "app/utils/utc/utc.hpp"

namespace quendril::status {
namespace {

// The freeing function is a template argument, so the deleter has no state and a result such as
// that of BIO_free is dropped.
template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using Bio = std::unique_ptr<BIO, Deleter<BIO_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using BigNum = std::unique_ptr<BIGNUM, Deleter<BN_free>>;

// The library's reason for the last failure, and an empty error queue after it.
std::string libraryReason() {
  // An empty queue gives code 0, which has no reason text, and the answer is then "unreadable".
  unsigned long code = ERR_peek_last_error();
  std::string reason;
  if (const char* r = ERR_reason_error_string(code); r != nullptr) reason = r;
  ERR_clear_error();
  return reason.empty() ? "unreadable" : reason;
}

// The BIO reads the caller's bytes without copying them, so the text must outlive it; the length
// is passed because a string_view need not end in a null.
Bio memory(std::string_view text) { return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))); }

// Never prompts: a passphrase-protected key fails instead of waiting on a terminal.
int noPassphrase(char*, int, int, void*) { return -1; }

Result<X509Ptr> firstCertificate(std::string_view pem) {
  Bio in = memory(pem);
  // A BIO that could not be made takes the same failure path as text without a certificate.
  X509Ptr cert(in ? PEM_read_bio_X509(in.get(), nullptr, noPassphrase, nullptr) : nullptr);
  if (!cert) return Fail(Error("no certificate: " + libraryReason()));
  return cert;
}

std::string commonName(const X509* cert) {
  const X509_NAME* subject = X509_get_subject_name(cert);
  // The search begins after index -1, that is at the first entry; a negative result means there is
  // none.
  int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (at < 0) return "";
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n < 0) {
    ERR_clear_error();
    return "";
  }
  // The library allocated this buffer, so it is copied by its length and then freed with
  // OPENSSL_free.
  std::string name(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return name;
}

Result<std::string> serial(const X509* cert) {
  // The serial number still belongs to the certificate; only the converted number is ours to free.
  BigNum bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr));
  if (!bn) return Fail(Error("serial: " + libraryReason()));
  char* hex = BN_bn2hex(bn.get());
  if (hex == nullptr) return Fail(Error("serial: " + libraryReason()));
  std::string text = hex;
  OPENSSL_free(hex);
  return text;
}

Result<std::chrono::system_clock::time_point> notAfter(const X509* cert) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) != 1) return Fail(Error("notAfter: " + libraryReason()));
  // The fields are in UTC, so a conversion that assumes local time would shift the expiry.
  return FromUTC(tm);
}

}  // namespace

Result<CertificateFacts> ReadCertificate(std::string_view pem) {
  auto cert = firstCertificate(pem);
  if (!cert) return Fail(cert.error());
  CertificateFacts facts;
  // A missing common name is left empty, while an unreadable serial or expiry fails the whole
  // read.
  facts.CommonName = commonName(cert->get());
  auto s = serial(cert->get());
  if (!s) return Fail(s.error());
  facts.Serial = *s;
  auto t = notAfter(cert->get());
  if (!t) return Fail(t.error());
  facts.NotAfter = *t;
  return facts;
}

Result<bool> KeyMatches(std::string_view certPem, std::string_view keyPem) {
  auto cert = firstCertificate(certPem);
  if (!cert) return Fail(cert.error());
  Bio in = memory(keyPem);
  KeyPtr key(in ? PEM_read_bio_PrivateKey(in.get(), nullptr, noPassphrase, nullptr) : nullptr);
  if (!key) return Fail(Error("no private key: " + libraryReason()));
  // A key of another certificate is an answer of false, not an error.
  bool matches = X509_check_private_key(cert->get(), key.get()) == 1;
  ERR_clear_error();  // a mismatch leaves its reason queued
  return matches;
}

Result<bool> SameFirstCertificate(std::string_view aPem, std::string_view bPem) {
  auto a = firstCertificate(aPem);
  if (!a) return Fail(a.error());
  auto b = firstCertificate(bPem);
  if (!b) return Fail(b.error());
  return X509_cmp(a->get(), b->get()) == 0;
}

}  // namespace quendril::status
