// What the task loop tells the metrics recorder.
#include "app/manager/metrics.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <map>

#include "app/paths/paths.hpp"
#include "tests/installers/support.hpp"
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
      .handlers = {.csr = [](const task::Task&, store::Operation&) { return task::Report{}; },
                   .installs = [](const task::Task&, store::Operation&) { return task::Report{}; }},
  };
  Observe(deps, recorder);
  deps.reportTask = [](int64_t, const task::TaskResponse&) { return Sent{}; };  // no server here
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

// After an uninstall, the file the agent wrote goes and nothing else does:
// a file that the agent did not write, a link, or nothing set.
TEST(RemoveMetricsFileTest, OnlyTheAgentsOwnFile) {
  testing::TempDir dir;
  paths::Init(dir.str());
  const std::string agents =
      "# HELP quendril_agent_info The agent's version.\n# TYPE quendril_agent_info gauge\n";
  const std::string withHost = "# HELP quendril_certificate_expiry_timestamp_seconds x\n" + agents;
  struct Case {
    const char* name;
    const char* setting;  // METRICS_FILE
    const char* content;  // of the file at dir/m.prom; nullptr: none
    bool link = false;    // dir/m.prom a link to dir/real.prom, which holds `content`
    bool removed = false;
  };
  const Case cases[] = {
      {"the agent's file", "m.prom", agents.c_str(), false, true},
      {"the agent's file by its absolute path", "{dir}/m.prom", agents.c_str(), false, true},
      {"the agent's file with the host's metrics first", "m.prom", withHost.c_str(), false, true},
      {"status --prometheus saved by hand", "m.prom",
       "# HELP quendril_certificate_expiry_timestamp_seconds x\n"},
      {"another program's metrics", "m.prom", "# HELP node_load1 Load.\nnode_load1 0\n"},
      {"a file that only mentions the agent further on", "m.prom", "x\n# HELP quendril_agent_info v\n"},
      {"a link to the agent's file", "m.prom", agents.c_str(), true},
      {"unset or empty", "", agents.c_str()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir / "m.prom");
    std::filesystem::remove_all(dir / "real.prom");
    const auto file = dir / "m.prom";
    if (c.link) {
      testing::WriteFile(dir / "real.prom", c.content);
      std::filesystem::create_symlink(dir / "real.prom", file);
    } else {
      testing::WriteFile(file, c.content);
    }
    const std::string setting = testing::ReplaceAll(c.setting, "{dir}", dir.str());
    EXPECT_EQ(RemoveMetricsFile(setting), c.removed ? file.string() : "");
    EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(file)), !c.removed);
    if (c.link) {
      EXPECT_TRUE(std::filesystem::exists(dir / "real.prom"));
    }
  }
}

}  // namespace
}  // namespace quendril::manager
