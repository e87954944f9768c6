#pragma once

#include <cstdint>
#include <optional>

#include "app/task/types.hpp"
#include "app/utils/error/error.hpp"

// The calls that drive the agent's work.
namespace quendril::api::tasks {

// GET {API_URL}/get-task: the next task, or none.
Result<std::optional<task::Task>> GetTask();

// POST {API_URL}/task/{id}/report with the response as its body, its error
// and messages Escaped (a line break that ends one kept).
Result<std::optional<task::Task>> ReportTask(int64_t id, const task::TaskResponse& taskResponse);

}  // namespace quendril::api::tasks
