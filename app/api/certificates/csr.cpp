/*
 * Sends a new signing request for one certificate and reads back the record the server answers
 * with, whose ID and name go to standard output.
 */
#include <map>

#include "app/api/certificates/certificates.hpp"
#include "app/config/settings.hpp"
#include "app/httpclient/client.hpp"
#include "app/utils/print/print.hpp"

namespace quendril::api::certificates {

Result<void> UpdateCSR(int64_t id, const std::string& csr) {
  const std::string url = fmt::format("{}/certificates/{}/csr", config::Getenv(config::kAPIURL), id);
  const std::map<std::string, std::string> payload{{"csr", csr}};
  auto answer = httpclient::Default().RequestJSON("PATCH", url, payload);
  if (!answer) return Fail(answer.error());
  if (answer->StatusCode != 200)
    return Fail(Errorf("URL PETICION: {} | API error: {}\n", url, answer->Status));
  // The call still fails when a 200 answer does not read as a record, so a failure here does not
  // mean that the server refused the CSR.
  auto cert = json::ReadRecord<Certificate>(*answer->Body);
  if (!cert) return Fail(cert.error());
  Print(fmt::format("Se le ha actualizado el CSR al certificado: {}, con cn: {}\n", cert->ID,
                    Escaped(cert->CommonName)));
  return {};
}

}  // namespace quendril::api::certificates
