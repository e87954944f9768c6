/*
 * Judges a certificate record and its key without changing anything, each check returning the
 * first fault it meets as an error. The checks share no state and are called separately: one
 * compares IDs, one looks at the kind of every PEM block in each file, and one tests whether
 * certificate, full chain and key fit together. Reading the blocks, certificates and keys is left
 * to pki, whose own errors are put into messages that name the file or part concerned.
 */
#include "app/certificates/preflight.hpp"

#include <utility>

#include "app/pki/pki.hpp"
#include "app/utils/utc/utc.hpp"

namespace quendril::certificates {

Result<void> CheckID(const Certificate& record, int64_t requested) {
  if (record.ID == requested) return {};
  return Fail(
      Errorf("the server sent certificate {} when certificate {} was asked for", record.ID, requested));
}

namespace {

// Whatever a file holds when its blocks cannot be read, said of the file.
Error unreadable(std::string_view field, const Error& e) { return Errorf("{} holds {}", field, e.Message()); }

// Goes over the blocks twice, so that a text with a certificate, then a CRL, then a private key is
// refused for the key, although the CRL comes first.
Result<void> onlyCertificates(std::string_view field, std::string_view text) {
  auto blocks = pki::ReadBlocks(text);
  if (!blocks) return Fail(unreadable(field, blocks.error()));
  // A key is what matters most, wherever it lies among the blocks.
  for (const pki::PemBlock& b : *blocks) {
    if (pki::IsPrivateKeyLabel(b.label)) {
      return Fail(Errorf("{} holds a private key (BEGIN {} on line {}); only certificates belong there",
                         field, b.label, b.line));
    }
  }
  for (const pki::PemBlock& b : *blocks) {
    if (b.label != "CERTIFICATE") {
      return Fail(
          Errorf("{} holds another kind of block (BEGIN {} on line {}); only certificates belong there",
                 field, b.label, b.line));
    }
    // The armour alone says nothing: a key's bytes could wear it.
    if (!pki::HoldsCertificate(b)) {
      return Fail(
          Errorf("{} holds a block that is not a certificate (BEGIN CERTIFICATE on line {})", field, b.line));
    }
  }
  return {};
}

// Stops at the first foreign or encrypted block but counts plain keys to the end, so that the
// error can give their number, as in "holds 2 private keys".
Result<void> oneKey(std::string_view field, std::string_view text) {
  auto blocks = pki::ReadBlocks(text);
  if (!blocks) return Fail(unreadable(field, blocks.error()));
  // Points into `blocks`, so it must not outlive or see changes to that list; it is set by the
  // first key counted.
  const pki::PemBlock* key = nullptr;
  size_t keys = 0;
  for (const pki::PemBlock& b : *blocks) {
    // openssl's own EC keys come with their curve's parameters in front.
    if (b.label == "EC PARAMETERS") continue;
    if (!pki::IsPrivateKeyLabel(b.label)) {
      return Fail(
          Errorf("{} holds another kind of block (BEGIN {} on line {}); only the private key belongs there",
                 field, b.label, b.line));
    }
    if (b.label == "ENCRYPTED PRIVATE KEY") {
      return Fail(
          Errorf("{} holds an encrypted key (BEGIN ENCRYPTED PRIVATE KEY on line {}), which cannot be used "
                 "without a passphrase",
                 field, b.line));
    }
    if (++keys == 1) key = &b;
  }
  if (keys == 0) return Fail(Errorf("{} holds no private key", field));
  if (keys > 1) return Fail(Errorf("{} holds {} private keys; one belongs there", field, keys));
  // Reached with exactly one key, so `key` is not null. The label only claims a key; this reads
  // the block to find out.
  if (auto readable = pki::HoldsPrivateKey(*key); !readable) {
    return Fail(Errorf("{} holds a block that is not a private key (BEGIN {} on line {}): {}", field,
                       key->label, key->line, readable.error().Message()));
  }
  return {};
}

}  // namespace

Result<void> CheckContents(const CertificateFiles& files) {
  const std::pair<std::string_view, const std::string*> publicFiles[] = {
      {"cert", &files.Cert}, {"chain", &files.Chain}, {"fullchain", &files.FullChain}};
  // The public files go first, in the order listed, so a fault in privkey is reported only once
  // these have passed.
  for (const auto& [field, text] : publicFiles) {
    if (text->empty()) continue;
    if (auto only = onlyCertificates(field, *text); !only) return only;
  }
  if (!files.PrivateKey.empty()) return oneKey("privkey", files.PrivateKey);
  return {};
}

Result<void> CheckPair(const CertificateFiles& files, std::string_view key, std::chrono::sys_seconds now) {
  // The full chain stands in for a missing certificate. With neither, the check succeeds at once
  // and `key` is not looked at.
  const std::string_view cert = !files.Cert.empty() ? files.Cert : files.FullChain;
  if (cert.empty()) return {};
  auto facts = pki::ReadCertificate(cert);
  if (!facts) return Fail(Error("certificate does not parse: " + facts.error().Message()));
  // The last second counts as expired: with NotAfter at 12:00:00, the check passes at 11:59:59 and
  // fails at 12:00:00.
  if (facts->NotAfter <= now) {
    return Fail(Errorf("certificate expired on {}", FormatUTC(facts->NotAfter, "%Y-%m-%d %H:%M:%S UTC")));
  }
  // Needs both files: when Cert is empty, `cert` is already the full chain and there is nothing to
  // compare.
  if (!files.Cert.empty() && !files.FullChain.empty()) {
    auto same = pki::SameFirstCertificate(files.Cert, files.FullChain);
    if (!same) return Fail(Error("full chain does not parse: " + same.error().Message()));
    if (!*same) return Fail(Error("full chain does not begin with the certificate"));
  }
  if (!key.empty()) {
    auto matches = pki::KeyMatches(cert, key);
    // The outer result tells whether the comparison could be made, the value inside whether the
    // key belongs to the certificate; the two failures get different words.
    if (!matches) return Fail(Error("private key does not parse: " + matches.error().Message()));
    if (!*matches) return Fail(Error("private key does not match the certificate"));
  }
  return {};
}

}  // namespace quendril::certificates
