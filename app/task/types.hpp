#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/json/fields.hpp"
#include "app/task/kinds.hpp"

namespace quendril::task {

inline constexpr const char* kStatusCompleted = "completed";
inline constexpr const char* kStatusFailed = "failed";

struct Task {
  int64_t ID = 0;
  int64_t CertificateID = 0;
  std::string TaskType;
  std::string Status;
  int64_t Priority = 0;

  template <class S, class V>
  static void Fields(S& s, V&& v) {
    v("id", s.ID);
    v("certificate_id", s.CertificateID);
    v("task_type", s.TaskType);
    v("status", s.Status);
    v("priority", s.Priority);
  }
};

// The answer of the get-task and report calls; no task means nothing to do.
struct Response {
  std::optional<task::Task> Task;

  template <class S, class V>
  static void Fields(S& s, V&& v) {
    v("task", s.Task, json::OmitEmpty);
  }
};

struct Summary {
  int64_t Total = 0;
  int64_t Success = 0;
  int64_t Failed = 0;
  int64_t DurationMs = 0;

  template <class S, class V>
  static void Fields(S& s, V&& v) {
    v("total", s.Total);
    v("success", s.Success);
    v("failed", s.Failed);
    v("duration_ms", s.DurationMs);
  }
};

struct InstallationResult {
  std::string ID;
  std::string Type;
  int64_t DurationMs = 0;
  std::string Message;

  template <class S, class V>
  static void Fields(S& s, V&& v) {
    v("id", s.ID);
    v("type", s.Type);
    v("duration_ms", s.DurationMs);
    v("message", s.Message);
  }
};

struct CSRResult {
  int64_t DurationMs = 0;

  template <class S, class V>
  static void Fields(S& s, V&& v) {
    v("duration_ms", s.DurationMs);
  }
};

struct Report {
  std::optional<task::Summary> Summary;
  std::vector<InstallationResult> InstallationsResults;
  std::optional<task::CSRResult> CSRResult;
  std::string Error;
  // Not sent: the server call whose failure failed the task (the
  // certificate's record, the download, the CSR's upload), for the count of
  // failed exchanges.
  std::optional<Endpoint> FailedExchange;

  template <class S, class V>
  static void Fields(S& s, V&& v) {
    v("summary", s.Summary, json::OmitEmpty);
    v("installations_results", s.InstallationsResults, json::OmitEmpty);
    v("csr_result", s.CSRResult, json::OmitEmpty);
    v("error", s.Error, json::OmitEmpty);
  }
};

// The body of a task report.
struct TaskResponse {
  std::string Status;
  task::Report Report;

  template <class S, class V>
  static void Fields(S& s, V&& v) {
    v("status", s.Status);
    v("report", s.Report);
  }
};

}  // namespace quendril::task
