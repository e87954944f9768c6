#include "app/api/certificates/certificates.hpp"
#include "app/httpclient/client.hpp"
#include "app/utils/print/print.hpp"

namespace quendril::api::certificates {

std::string FormatRecord(const Certificate& c) {
  const auto& f = c.Files;
  // A bundle with an empty password is the private key in another form, so it
  // is left out as the key is. The files are shown whole, a PEM file's line
  // breaks and all; the one-line values keep to one line.
  return fmt::format(
      "{{ID:{} Status:{} CommonName:{} CertExpiryDate:{} CertExpiryDays:{} "
      "Files:{{Cert:{} Chain:{} FullChain:{} CertPFX: PrivateKey:}}}}",
      c.ID, Escaped(c.Status), Escaped(c.CommonName), Escaped(c.CertExpiryDate), c.CertExpiryDays,
      EscapedFileText(f.Cert), EscapedFileText(f.Chain), EscapedFileText(f.FullChain));
}

Result<Certificate> GetCertificate(int64_t id) {
  const config::Server& server = httpclient::Default().Server();
  const std::string url = fmt::format("{}/certificates/{}", server.url, id);
  httpclient::Client client = httpclient::New(server);
  auto answer = client.Send(
      "GET", url,
      {{std::string(httpclient::kTokenHeader), server.token}, {"Content-Type", "application/json"}},
      std::nullopt);
  if (!answer) return Fail(answer.error());
  if (answer->StatusCode != 200) return Fail(Errorf("API error: {}", answer->Status));
  auto cert = json::ReadRecord<Certificate>(*answer->Body);
  if (!cert) return Fail(cert.error());
  Print("Certificate: " + FormatRecord(*cert) + "\n");
  return cert;
}

}  // namespace quendril::api::certificates
