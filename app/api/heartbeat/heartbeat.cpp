/*
 * Posts the agent's version to the server: Send gives back whatever status was answered, and
 * Heartbeat builds on it to accept only 200.
 */
#include "app/api/heartbeat/heartbeat.hpp"

#include <map>
#include <string>

#include "app/httpclient/client.hpp"

namespace quendril::api::heartbeat {

Result<Answer> Send() {
  static const std::map<std::string, std::string> payload{{"version", kVersion}};
  const httpclient::Client& client = httpclient::Default();
  auto answer = client.RequestJSON("POST", client.Server().url + "/heartbeat", payload);
  if (!answer) return Fail(answer.error());
  // Only the status code and text are kept, so the body is closed unread.
  answer->Body->Close();
  return Answer{answer->StatusCode, answer->Status};
}

Result<void> Heartbeat() {
  auto answer = Send();
  if (!answer) return Fail(answer.error());
  if (answer->StatusCode != 200) return Fail(Errorf("API error: {}", answer->Status));
  return {};
}

}  // namespace quendril::api::heartbeat
