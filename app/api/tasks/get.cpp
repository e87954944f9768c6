/*
 * Asks the server for the next task and passes on the optional that the decoded response holds, so
 * having no task is a success with an empty value, not an error.
 */
#include "app/api/tasks/tasks.hpp"
#include "app/httpclient/client.hpp"

namespace quendril::api::tasks {

Result<std::optional<task::Task>> GetTask() {
  const httpclient::Client& client = httpclient::Default();
  auto answer = client.Request("GET", client.Server().url + "/get-task");
  if (!answer) return Fail(answer.error());
  if (answer->StatusCode != 200) return Fail(Errorf("API error: {}", answer->Status));
  auto response = json::ReadRecord<task::Response>(*answer->Body);
  if (!response) return Fail(response.error());
  return std::move(response->Task);
}

}  // namespace quendril::api::tasks
