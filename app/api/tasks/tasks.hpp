#pragma once

#include <cstdint>
#include <optional>

#include "app/task/types.hpp"
#include "app/utils/error/error.hpp"

// The calls that drive the agent's work. {API_URL} is the shared client's
// (httpclient::Default) server URL.
namespace quendril::api::tasks {

// GET {API_URL}/get-task: the next task, or none.
Result<std::optional<task::Task>> GetTask();

// POST {API_URL}/task/{id}/report with the response as its body, its error
// and messages Escaped (a line break that ends one kept).
Result<std::optional<task::Task>> ReportTask(int64_t id, const task::TaskResponse& taskResponse);
// The same, telling in `answered` whether the server answered at all: a
// report it answered, whatever it said, has reached it.
Result<std::optional<task::Task>> ReportTask(int64_t id, const task::TaskResponse& taskResponse,
                                             bool& answered);

}  // namespace quendril::api::tasks
