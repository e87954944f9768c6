/*
 * Parses PEM text and DER in memory with OpenSSL and hands back plain strings, times and yes/no
 * answers. Callers with PEM text mostly pass through FirstCertificate, whose X509 object the
 * smaller functions then read; ReadBlocks is the strict path, accounting for each line and leaving
 * DER for HoldsCertificate and HoldsPrivateKey to parse. The functions share OpenSSL's per-thread
 * error queue: a failed call leaves its reason there, so LastReason has to run before another
 * library call, and it empties the queue.
 */
#include "app/pki/pki.hpp"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <optional>

#include "app/utils/utc/utc.hpp"

namespace quendril::pki {
namespace {

using Bio = Owned<BIO, BIO_free>;
using Key = Owned<EVP_PKEY, EVP_PKEY_free>;
using BigNum = Owned<BIGNUM, BN_free>;
using Names = Owned<GENERAL_NAMES, GENERAL_NAMES_free>;

// The BIO reads the text in place and copies nothing, so the text must outlive it. The length is
// given, so no closing NUL is needed.
Bio memory(std::string_view text) { return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))); }

// Never prompts: a passphrase-protected key fails instead of waiting on a terminal.
int noPassphrase(char*, int, int, void*) { return -1; }

// Goes through a BIGNUM, whose hex form is upper case in whole bytes: serial 10 reads "0A". The
// library allocates that buffer, hence the copy and the OPENSSL_free.
Result<std::string> serial(const X509* cert) {
  BigNum bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr));
  if (!bn) return Fail(Error("serial: " + LastReason()));
  char* hex = BN_bn2hex(bn.get());
  if (hex == nullptr) return Fail(Error("serial: " + LastReason()));
  std::string text = hex;
  OPENSSL_free(hex);
  return text;
}

// The broken-down time is in UTC, so it is converted with FromUTC; a local-time conversion would
// shift the expiry by the zone's offset.
Result<std::chrono::sys_seconds> notAfter(const X509* cert) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) != 1) return Fail(Error("notAfter: " + LastReason()));
  return FromUTC(tm);
}

// Tests the alphabet only; misplaced padding or a bad length is left for the PEM decoder to find.
// An empty line does not pass, so a blank line inside a block is refused.
bool isBase64(std::string_view line) {
  return !line.empty() &&
         line.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") ==
             std::string_view::npos;
}

// The most a label may hold; the longest that the library writes is about 30.
constexpr size_t kLabelLimit = 64;

// The label of an armour line "-----BEGIN X-----" (with `word` "BEGIN"), or
// none: a label is capitals, digits, blanks and hyphens, as the library
// writes them, so that an error can name it as it is.
std::optional<std::string_view> armour(std::string_view line, std::string_view word) {
  const std::string start = "-----" + std::string(word) + " ";
  // "-----BEGIN " is 11 characters and the tail 5, so a line of 16 has an empty label and is no
  // armour line.
  if (!line.starts_with(start) || !line.ends_with("-----") || line.size() <= start.size() + 5)
    return std::nullopt;
  // For "-----BEGIN CERTIFICATE-----", 27 - 11 - 5 leaves the 11 characters of "CERTIFICATE".
  const std::string_view label = line.substr(start.size(), line.size() - start.size() - 5);
  if (label.size() > kLabelLimit ||
      label.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 -") != std::string_view::npos) {
    return std::nullopt;
  }
  return label;
}

}  // namespace

// A line-by-line state machine: `open` is empty between blocks and holds the current block inside
// one. The first line that does not fit fails the whole text, so no partial list is returned; an
// empty text gives an empty list.
Result<std::vector<PemBlock>> ReadBlocks(std::string_view pem) {
  std::vector<PemBlock> blocks;
  std::optional<PemBlock> open;
  std::string body;  // the open block's base64, lines joined
  size_t number = 0;
  while (!pem.empty()) {
    const size_t end = pem.find('\n');
    std::string_view line = pem.substr(0, end);
    // A last line without a line feed ends at npos; the whole rest is then consumed, which ends
    // the loop.
    pem.remove_prefix(end == std::string_view::npos ? pem.size() : end + 1);
    ++number;
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
      line.remove_suffix(1);
    if (!open) {
      if (line.empty()) continue;
      auto label = armour(line, "BEGIN");
      if (!label) return Fail(Errorf("text outside a PEM block on line {}", number));
      open = PemBlock{std::string(*label), "", number};
      body.clear();
      continue;
    }
    // Tested before the base64 check, which would refuse the hyphens of an END line.
    if (auto label = armour(line, "END")) {
      if (*label != open->label) {
        return Fail(Errorf("a {} block (line {}) ended by END {} (line {})", open->label, open->line, *label,
                           number));
      }
      // The library decodes the body, as it would when it reads the file.
      const std::string armoured =
          "-----BEGIN " + open->label + "-----\n" + body + "-----END " + open->label + "-----\n";
      // Reads `armoured` in place, so that string is declared first and outlives the BIO.
      Bio in = memory(armoured);
      char* name = nullptr;
      char* header = nullptr;
      unsigned char* data = nullptr;
      long length = 0;
      if (!in || PEM_read_bio(in.get(), &name, &header, &data, &length) != 1) {
        return Fail(
            Errorf("a {} block (line {}) that does not decode: {}", open->label, open->line, LastReason()));
      }
      // The decoder's buffers belong to the caller after a success, so the bytes are copied out
      // before the three are freed.
      open->der.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
      OPENSSL_free(name);
      OPENSSL_free(header);
      OPENSSL_free(data);
      blocks.push_back(std::move(*open));
      // Moving from the block leaves the optional engaged; without the reset the next line would
      // count as part of the finished block.
      open.reset();
      continue;
    }
    if (!isBase64(line)) {
      // A header line ("Proc-Type: 4,ENCRYPTED"), another BEGIN, or anything else.
      return Fail(Errorf("a line that is not base64 (line {}) in the {} block of line {}", number,
                         open->label, open->line));
    }
    body.append(line);
    // Line breaks are kept so that the decoder sees the lines at the lengths the text gave them.
    body += '\n';
  }
  // The text ran out inside a block, as in a truncated file.
  if (open) return Fail(Errorf("a {} block (line {}) without its END line", open->label, open->line));
  return blocks;
}

bool IsPrivateKeyLabel(std::string_view label) { return label.ends_with("PRIVATE KEY"); }

bool HoldsCertificate(const PemBlock& block) {
  const auto* at = reinterpret_cast<const unsigned char*>(block.der.data());
  const auto* const end = at + block.der.size();
  // d2i_X509 moves `at` past what it parsed, so `at == end` shows that no bytes follow the
  // certificate.
  Certificate cert(d2i_X509(nullptr, &at, static_cast<long>(block.der.size())));
  // Only yes or no is returned, so the parser's reason is dropped lest a later LastReason report
  // it.
  ERR_clear_error();
  return cert && at == end;
}

Result<void> HoldsPrivateKey(const PemBlock& block) {
  const auto* at = reinterpret_cast<const unsigned char*>(block.der.data());
  const auto* const end = at + block.der.size();
  // Any of the unencrypted forms: PKCS#8, or the RSA, EC and DSA ones of old.
  Key key(d2i_AutoPrivateKey(nullptr, &at, static_cast<long>(block.der.size())));
  if (!key) return Fail(Error(LastReason()));
  if (at != end) return Fail(Error("bytes after the key"));
  return {};
}

// Takes the most recent error, where FirstError takes the oldest. An empty queue gives code 0,
// which has no reason string and so ends as "unreadable".
std::string LastReason() {
  unsigned long code = ERR_peek_last_error();
  std::string reason;
  if (const char* r = ERR_reason_error_string(code); r != nullptr) reason = r;
  ERR_clear_error();
  return reason.empty() ? "unreadable" : reason;
}

std::string FirstError() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "no detail";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

Result<Certificate> FirstCertificate(std::string_view pem) {
  Bio in = memory(pem);
  // A BIO that could not be made gives a null certificate too, so both failures leave by the same
  // check.
  Certificate cert(in ? PEM_read_bio_X509(in.get(), nullptr, noPassphrase, nullptr) : nullptr);
  if (!cert) return Fail(Error("no certificate: " + LastReason()));
  return cert;
}

// A missing common name is no failure and leaves the field empty; an unreadable serial or expiry
// fails the whole call.
Result<CertificateFacts> ReadCertificate(std::string_view pem) {
  auto cert = FirstCertificate(pem);
  if (!cert) return Fail(cert.error());
  CertificateFacts facts;
  facts.CommonName = CommonName(cert->get());
  auto s = serial(cert->get());
  if (!s) return Fail(s.error());
  facts.Serial = *s;
  auto t = notAfter(cert->get());
  if (!t) return Fail(t.error());
  facts.NotAfter = *t;
  return facts;
}

// False means that both were read and do not belong together; text that cannot be read is an error
// instead, the certificate's reported before the key's.
Result<bool> KeyMatches(std::string_view certPem, std::string_view keyPem) {
  auto cert = FirstCertificate(certPem);
  if (!cert) return Fail(cert.error());
  Bio in = memory(keyPem);
  Key key(in ? PEM_read_bio_PrivateKey(in.get(), nullptr, noPassphrase, nullptr) : nullptr);
  if (!key) return Fail(Error("no private key: " + LastReason()));
  bool matches = X509_check_private_key(cert->get(), key.get()) == 1;
  ERR_clear_error();  // a mismatch leaves its reason queued
  return matches;
}

Result<bool> SameFirstCertificate(std::string_view aPem, std::string_view bPem) {
  auto a = FirstCertificate(aPem);
  if (!a) return Fail(a.error());
  auto b = FirstCertificate(bPem);
  if (!b) return Fail(b.error());
  return Same(a->get(), b->get());
}

// Compares whole certificates: a renewal with the same subject and key still counts as different.
bool Same(const X509* a, const X509* b) { return X509_cmp(a, b) == 0; }

std::string CommonName(const X509* cert) {
  const X509_NAME* subject = X509_get_subject_name(cert);
  // The search starts after the index given, so -1 includes the first entry.
  int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (at < 0) return "";
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
  unsigned char* utf8 = nullptr;
  // Converts from whichever ASN.1 string type the entry uses into a buffer that the library
  // allocates. A failed conversion reads as no name.
  int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n < 0) {
    ERR_clear_error();
    return "";
  }
  std::string name(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return name;
}

Result<std::string> NameOf(std::string_view pem) {
  auto cert = FirstCertificate(pem);
  if (!cert) return Fail(cert.error());
  Names names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert->get(), NID_subject_alt_name, nullptr, nullptr)));
  // `names` is null when the certificate has no alternative names, and the loop is then skipped.
  // With an e-mail entry followed by a DNS entry, the DNS one is returned; with no DNS entry, the
  // common name is used.
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names.get(), i);
    if (g->type != GEN_DNS) continue;
    const ASN1_IA5STRING* s = g->d.dNSName;
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                       static_cast<size_t>(ASN1_STRING_length(s)));
  }
  return CommonName(cert->get());
}

std::string Subject(const X509* cert) {
  Bio out(BIO_new(BIO_s_mem()));
  if (!out || X509_NAME_print_ex(out.get(), X509_get_subject_name(cert), 0, XN_FLAG_RFC2253) < 0) return "?";
  char* data = nullptr;
  // The pointer is into the BIO's own memory, without a closing NUL, so the text is copied by
  // length before the BIO is freed.
  const long n = BIO_get_mem_data(out.get(), &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : "(empty subject)";
}

std::string Fingerprint(const X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (X509_digest(cert, EVP_sha256(), md, &n) != 1) return "?";
  std::string text;
  // Each byte gives two digits, high half first: 0x3F gives 3 and 15, so "3F". The 32 bytes of
  // SHA-256 make 64 digits and 31 colons, 95 characters.
  for (unsigned int i = 0; i < n; ++i) {
    static const char* hex = "0123456789ABCDEF";
    if (i > 0) text += ':';
    text += hex[md[i] >> 4];
    text += hex[md[i] & 15];
  }
  return text;
}

}  // namespace quendril::pki
