#pragma once

#include <memory>

#include "app/manager/manager.hpp"
#include "app/metrics/metrics.hpp"

// The running agent's metrics file: where the loops meet the recorder.
namespace quendril::manager {

// The recorder for the file that the setting (METRICS_FILE) names (a
// relative name taken from the base directory), or none when it is empty.
std::shared_ptr<metrics::Recorder> MetricsFor(const std::string& setting);

// The file that the setting (METRICS_FILE) names, a relative name taken from
// the base directory; "" when it is empty.
std::string MetricsFile(const std::string& setting);

// Deletes the metrics file when the agent wrote it (its metrics come first
// and quendril_agent_info is among them): a retired agent's file would keep its last poll time
// for ever, and an alert on it firing. Anything else at that path stays.
// Gives the path deleted, or "".
std::string RemoveMetricsFile(const std::string& setting);

// Makes `recorder` the one that Stop closes (and closes it at once when the
// agent is already stopping).
void Adopt(const std::shared_ptr<metrics::Recorder>& recorder);

// Makes the real loop's dependencies tell `recorder` of polls, reports, tasks
// (by type: CSR_UPDATE, CERT_INSTALL, or "other" for any type the agent does
// not carry out) and the server exchanges that failed a task. Nothing changes
// without one.
void Observe(LoopDeps& deps, const std::shared_ptr<metrics::Recorder>& recorder);

}  // namespace quendril::manager
