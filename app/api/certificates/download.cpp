/*
 * Fetches a certificate record with its files and hands it to the caller as decoded; nothing is
 * compared with the requested ID or stored here.
 */
#include "app/api/certificates/certificates.hpp"
#include "app/httpclient/client.hpp"

namespace quendril::api::certificates {

Result<Certificate> Download(int64_t id) {
  const httpclient::Client& client = httpclient::Default();
  const std::string url = fmt::format("{}/certificates/{}/files", client.Server().url, id);
  auto answer = client.Request("GET", url);
  if (!answer) {
    return Fail(Error::Wrap(fmt::format("URL PETICION: {} | error: {}", url, answer.error().Message()),
                            answer.error()));
  }
  // The status is judged before the body is read, so an error answer is not decoded as a record.
  if (answer->StatusCode != 200) return Fail(Errorf("URL PETICION: {} | error: {}", url, answer->Status));
  return json::ReadRecord<Certificate>(*answer->Body);
}

}  // namespace quendril::api::certificates
