/*
 * Judges a downloaded record and its key without writing anything. CheckID compares identities,
 * and CheckPair parses the material and stops at the first reason to refuse it.
 */
#include "app/certificates/preflight.hpp"

#include "app/pki/pki.hpp"
#include "app/utils/utc/utc.hpp"

namespace quendril::certificates {

Result<void> CheckID(const Certificate& record, int64_t requested) {
  if (record.ID == requested) return {};
  return Fail(
      Errorf("the server sent certificate {} when certificate {} was asked for", record.ID, requested));
}

Result<void> CheckPair(const CertificateFiles& files, std::string_view key,
                       std::chrono::system_clock::time_point now) {
  // The leaf comes first in a full chain, so either file can stand for the certificate in the
  // checks below.
  const std::string_view cert = !files.Cert.empty() ? files.Cert : files.FullChain;
  if (cert.empty()) return {};
  auto facts = pki::ReadCertificate(cert);
  if (!facts) return Fail(Error("certificate does not parse: " + facts.error().Message()));
  // Expiry is inclusive: a certificate whose NotAfter equals `now` is already refused.
  if (facts->NotAfter <= now) {
    return Fail(Errorf("certificate expired on {}", FormatUTC(facts->NotAfter, "%Y-%m-%d %H:%M:%S UTC")));
  }
  // With only one of the two files there is nothing to compare, since `cert` then came from that
  // file.
  if (!files.Cert.empty() && !files.FullChain.empty()) {
    auto same = pki::SameFirstCertificate(files.Cert, files.FullChain);
    if (!same) return Fail(Error("full chain does not parse: " + same.error().Message()));
    if (!*same) return Fail(Error("full chain does not begin with the certificate"));
  }
  if (!key.empty()) {
    auto matches = pki::KeyMatches(cert, key);
    if (!matches) return Fail(Error("private key does not parse: " + matches.error().Message()));
    if (!*matches) return Fail(Error("private key does not match the certificate"));
  }
  return {};
}

}  // namespace quendril::certificates
