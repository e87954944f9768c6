/*
 * Announces the agent's version to the management server; Send reports whatever status came back,
 * and Heartbeat turns a status other than 200 into a failure.
 */
#include "app/api/heartbeat/heartbeat.hpp"

#include <map>
#include <string>

#include "app/config/settings.hpp"
#include "app/httpclient/client.hpp"

namespace quendril::api::heartbeat {

Result<Answer> Send() {
  static const std::map<std::string, std::string> payload{{"version", kVersion}};
  auto answer =
      httpclient::Default().RequestJSON("POST", config::Getenv(config::kAPIURL) + "/heartbeat", payload);
  if (!answer) return Fail(answer.error());
  // Only the status matters, so the body is closed without being read.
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
