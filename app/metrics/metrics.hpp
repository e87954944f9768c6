#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/task/kinds.hpp"
#include "app/utils/error/error.hpp"

// Metrics in Prometheus' text format, as a node exporter's textfile collector
// reads them: what `status --prometheus` prints, and the file that a running
// agent keeps when METRICS_FILE is set.
namespace quendril::metrics {

using Labels = std::vector<std::pair<std::string, std::string>>;

struct Sample {
  Labels labels;
  double value = 0;
};

// One metric: its name, a line of help, its type ("gauge" or "counter") and
// its series.
struct Family {
  std::string name;
  std::string help;
  std::string type;
  std::vector<Sample> samples;
};

// The text format: HELP and TYPE lines, then one line per series. Help and
// label values are escaped as the format asks and made valid UTF-8, and hold
// no control or bidi character raw (written as Escaped writes them, "\\x1b"
// in the text for ESC); a family without series is left out.
std::string Text(const std::vector<Family>& families);

// Seconds since the epoch, as the _timestamp_seconds metrics carry them.
double Seconds(std::chrono::system_clock::time_point t);
double Seconds(std::chrono::sys_seconds t);

// Shortest time between two writes of the agent's metrics file.
inline constexpr std::chrono::seconds kWriteInterval{10};

// What the running agent counts about itself, and the writing of its metrics
// file. The task loop and the heartbeat report their events from two threads;
// each event writes the file, unless the last write is less than
// kWriteInterval old: the event is then written with the next one. There is no
// timer of its own: an idle agent still polls and beats, and those are events.
class Recorder {
 public:
  struct Deps {
    std::function<std::chrono::system_clock::time_point()> now;
    std::function<std::chrono::steady_clock::time_point()> monotonic;
    // The host's state (certificates and targets), gathered at each write.
    std::function<std::vector<Family>()> host;
    // Writes the whole text to the metrics file.
    std::function<Result<void>(const std::string& text)> write;
    // Told when a write fails (once per distinct error in a row).
    std::function<void(const Error&)> failed;
    // The task types whose counts are there from the start, at 0 for each
    // status a report can carry, so that a rate or an alert over them starts
    // at zero rather than at the first task.
    std::vector<std::string> taskTypes = {};
  };

  explicit Recorder(Deps deps);

  void Polled(bool ok);
  void Reported(bool ok);
  void HeartbeatSent(bool ok);
  // An exchange with the server that failed (the certificate's record, the
  // download, the CSR's upload; polls, reports and heartbeats are counted by
  // the calls above).
  void ExchangeFailed(task::Endpoint endpoint);
  void TaskDone(const std::string& type, const std::string& status);

  // The statuses a task's report carries.
  static constexpr std::string_view kTaskStatuses[] = {"completed", "failed"};

  // The agent's own metrics as they stand.
  std::vector<Family> Families() const;

  // Waits for a write in progress and refuses any later one: the agent is
  // stopping, and a process that ends in the middle of a write leaves its
  // fresh file beside the metrics file.
  void Close();

 private:
  void changed();

  Deps deps_;
  mutable std::mutex mu_;
  double started_ = 0;
  double lastPoll_ = 0, lastBeat_ = 0;
  std::map<task::Endpoint, int64_t> exchangeErrors_;
  std::map<std::pair<std::string, std::string>, int64_t> tasks_;
  bool wrote_ = false;
  std::chrono::steady_clock::time_point lastWrite_{};
  std::mutex writing_;   // one write at a time, in the order they were decided
  bool closed_ = false;  // under writing_
  std::string lastError_;
};

}  // namespace quendril::metrics
