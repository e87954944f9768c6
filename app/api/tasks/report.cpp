#include "app/api/tasks/tasks.hpp"
#include "app/httpclient/client.hpp"
#include "app/utils/print/print.hpp"

namespace quendril::api::tasks {
namespace {

// A report's texts carry what programs printed and what the server sent (a
// task type, a common name inside a path): they reach the server's pages
// escaped as every other place that shows them escapes them, so that no
// control or bidi character arrives raw. A line break that ends a text is its
// own (some errors end with one).
task::TaskResponse escaped(task::TaskResponse response) {
  response.Report.Error = EscapedEndingBreakKept(response.Report.Error);
  for (task::InstallationResult& r : response.Report.InstallationsResults) {
    r.Message = EscapedEndingBreakKept(r.Message);
  }
  return response;
}

}  // namespace

Result<std::optional<task::Task>> ReportTask(int64_t id, const task::TaskResponse& taskResponse) {
  bool answered = false;
  return ReportTask(id, taskResponse, answered);
}

Result<std::optional<task::Task>> ReportTask(int64_t id, const task::TaskResponse& taskResponse,
                                             bool& answered) {
  const httpclient::Client& client = httpclient::Default();
  const std::string url = fmt::format("{}/task/{}/report", client.Server().url, id);
  answered = false;
  auto answer = client.RequestJSON("POST", url, escaped(taskResponse));
  if (!answer) return Fail(answer.error());
  answered = true;
  if (answer->StatusCode != 200) return Fail(Errorf("URL PETICION: {} | API error: {}", url, answer->Status));
  auto response = json::ReadRecord<task::Response>(*answer->Body);
  if (!response) return Fail(response.error());
  return std::move(response->Task);
}

}  // namespace quendril::api::tasks
