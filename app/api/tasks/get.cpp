/*
 * Asks the management server for work and passes on the task its answer holds.
 */
#include "app/api/tasks/tasks.hpp"
#include "app/config/settings.hpp"
#include "app/httpclient/client.hpp"

namespace quendril::api::tasks {

Result<std::optional<task::Task>> GetTask() {
  auto answer = httpclient::Default().Request("GET", config::Getenv(config::kAPIURL) + "/get-task");
  if (!answer) return Fail(answer.error());
  if (answer->StatusCode != 200) return Fail(Errorf("API error: {}", answer->Status));
  auto response = json::ReadRecord<task::Response>(*answer->Body);
  if (!response) return Fail(response.error());
  // Having no task is a success with an empty optional, so callers must test both layers.
  return std::move(response->Task);
}

}  // namespace quendril::api::tasks
