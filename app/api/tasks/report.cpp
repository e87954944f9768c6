#include "app/api/tasks/tasks.hpp"
#include "app/httpclient/client.hpp"

namespace quendril::api::tasks {

Result<std::optional<task::Task>> ReportTask(int64_t id, const task::TaskResponse& taskResponse) {
  const httpclient::Client& client = httpclient::Default();
  const std::string url = fmt::format("{}/task/{}/report", client.Server().url, id);
  auto answer = client.RequestJSON("POST", url, taskResponse);
  if (!answer) return Fail(answer.error());
  if (answer->StatusCode != 200) return Fail(Errorf("URL PETICION: {} | API error: {}", url, answer->Status));
  auto response = json::ReadRecord<task::Response>(*answer->Body);
  if (!response) return Fail(response.error());
  return std::move(response->Task);
}

}  // namespace quendril::api::tasks
