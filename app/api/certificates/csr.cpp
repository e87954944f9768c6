/*
 * Sends a new CSR for one certificate through the shared client, and counts it as done only when a
 * 200 comes with a body that decodes as a certificate record.
 */
#include <map>

#include "app/api/certificates/certificates.hpp"
#include "app/httpclient/client.hpp"
#include "app/utils/print/print.hpp"

namespace quendril::api::certificates {

Result<void> UpdateCSR(int64_t id, const std::string& csr) {
  const httpclient::Client& client = httpclient::Default();
  const std::string url = fmt::format("{}/certificates/{}/csr", client.Server().url, id);
  const std::map<std::string, std::string> payload{{"csr", csr}};
  auto answer = client.RequestJSON("PATCH", url, payload);
  if (!answer) return Fail(answer.error());
  if (answer->StatusCode != 200)
    return Fail(Errorf("URL PETICION: {} | API error: {}\n", url, answer->Status));
  // The ID and common name printed below come from the server's record, not from the arguments, so
  // a body that does not decode fails the call.
  auto cert = json::ReadRecord<Certificate>(*answer->Body);
  if (!cert) return Fail(cert.error());
  Print(fmt::format("Se le ha actualizado el CSR al certificado: {}, con cn: {}\n", cert->ID,
                    Escaped(cert->CommonName)));
  return {};
}

}  // namespace quendril::api::certificates
