#include "app/certificates/summary.hpp"

#include <fmt/format.h>

#include <string_view>
#include <vector>

#include "app/utils/print/print.hpp"

namespace quendril::certificates {
namespace {

constexpr size_t kShownBytes = 40;

// Cut by bytes on purpose: the summary is a glance, not a faithful copy. A PEM
// file's line breaks stay; its other control characters, and a character that
// the cut splits, are shown escaped.
std::string truncate(std::string_view text) {
  if (text.empty()) return "(empty)";
  if (text.size() > kShownBytes) return EscapedFileText(text.substr(0, kShownBytes)) + "...";
  return EscapedFileText(text);
}

void printField(std::string_view label, std::string_view value) {
  // Labels padded so that every value starts in column 17.
  quendril::Print(fmt::format("  {:<14}{}\n", fmt::format("{}:", label), value));
}

}  // namespace

void Print(const Certificate& certificate) {
  const CertificateFiles& f = certificate.Files;
  quendril::Print("=== Certificate ===\n");
  printField("ID", std::to_string(certificate.ID));
  printField("Common Name", Escaped(certificate.CommonName));
  printField("Status", Escaped(certificate.Status));
  printField("Expiry Date", Escaped(certificate.CertExpiryDate));
  printField("Expiry Days", std::to_string(certificate.CertExpiryDays));
  quendril::Print("  --- Files ---\n");
  printField("Cert", truncate(f.Cert));
  printField("Chain", truncate(f.Chain));
  printField("FullChain", truncate(f.FullChain));
  // Unlike the key, the bundle may show its first 40 bytes: as base64 they are
  // 30 bytes of its outer framing (version, content type, lengths) and never
  // reach the protected contents.
  printField("CertPFX", truncate(f.CertPFX));
  printField("PrivateKey", f.PrivateKey.empty() ? "(empty)" : "");
  quendril::Print("===================\n");
}

Result<void> ValidateFiles(const CertificateFiles& files) {
  std::vector<std::string_view> missing;
  if (files.Cert.empty()) missing.push_back("cert");
  if (files.Chain.empty()) missing.push_back("chain");
  if (files.FullChain.empty()) missing.push_back("fullchain");
  if (missing.empty()) return {};
  return Fail(Errorf("invalid certificate: missing required files: [{}]", fmt::join(missing, " ")));
}

}  // namespace quendril::certificates
