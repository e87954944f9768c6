#include "app/api/tasks/tasks.hpp"
#include "app/config/settings.hpp"
#include "app/httpclient/client.hpp"

namespace quendril::api::tasks {

Result<std::optional<task::Task>> ReportTask(int64_t id, const task::TaskResponse& taskResponse) {
  bool answered = false;
  return ReportTask(id, taskResponse, answered);
}

Result<std::optional<task::Task>> ReportTask(int64_t id, const task::TaskResponse& taskResponse,
                                             bool& answered) {
  const std::string url = fmt::format("{}/task/{}/report", config::Getenv(config::kAPIURL), id);
  answered = false;
  auto answer = httpclient::Default().RequestJSON("POST", url, taskResponse);
  if (!answer) return Fail(answer.error());
  answered = true;
  if (answer->StatusCode != 200) return Fail(Errorf("URL PETICION: {} | API error: {}", url, answer->Status));
  auto response = json::ReadRecord<task::Response>(*answer->Body);
  if (!response) return Fail(response.error());
  return std::move(response->Task);
}

}  // namespace quendril::api::tasks
