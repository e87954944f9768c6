// What the task loop tells the metrics recorder.
#include "app/manager/metrics.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "tests/support/support.hpp"

namespace quendril::manager {
namespace {

// The server names each task's type, so it must not choose how many series
// there are: 120 distinct types the agent does not carry out (long ones,
// hostile ones, a near miss) count under one "other" series, beside the
// types it does carry out.
TEST(ObserveTest, TypesTheAgentDoesNotCarryOutCountAsOther) {
  auto recorder = std::make_shared<metrics::Recorder>(metrics::Recorder::Deps{
      .now = [] { return std::chrono::system_clock::time_point{}; },
      .monotonic = [] { return std::chrono::steady_clock::time_point{}; },
      .host = {},
      .write = [](const std::string&) -> Result<void> { return {}; },
      .failed = {},
  });
  std::deque<task::Task> queue;
  for (int i = 0; i < 120; ++i) {
    std::string type = "TYPE_" + std::to_string(i);
    if (i % 3 == 1) type += std::string(8192, 'x');
    if (i % 3 == 2) type += "\x1b[2J\xc2\x9b\xe2\x80\xae";
    queue.push_back({i + 1, 7, i == 0 ? "csr_update" : type, "", 0});
  }
  queue.push_back({200, 7, "CSR_UPDATE", "", 0});
  queue.push_back({201, 7, "CERT_INSTALL", "", 0});
  LoopDeps deps{
      .getTask = [&]() -> Result<std::optional<task::Task>> {
        task::Task t = queue.front();
        queue.pop_front();
        return t;
      },
      .reportTask = {},
      .sleep = [](Clock::duration) {},
      .handlers = {.csr = [](const task::Task&) { return task::Report{}; },
                   .installs = [](const task::Task&) { return task::Report{}; }},
  };
  Observe(deps, recorder);
  deps.reportTask = [](int64_t, const task::TaskResponse&) {};  // no server here
  testing::CaptureStdout quiet;
  while (!queue.empty()) PollOnce(deps);
  quiet.Take();

  std::map<std::pair<std::string, std::string>, double> series;
  for (const metrics::Family& f : recorder->Families()) {
    if (f.name != "quendril_agent_tasks_total") continue;
    for (const metrics::Sample& s : f.samples) {
      ASSERT_EQ(s.labels.size(), 2u);
      series[{s.labels[0].second, s.labels[1].second}] = s.value;
    }
  }
  EXPECT_EQ(series, (std::map<std::pair<std::string, std::string>, double>{
                        {{"CERT_INSTALL", "completed"}, 1},
                        {{"CSR_UPDATE", "completed"}, 1},
                        {{"other", "failed"}, 120},
                    }));
}

}  // namespace
}  // namespace quendril::manager
