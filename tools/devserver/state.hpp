#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace quendril::devserver {

using Json = nlohmann::ordered_json;

struct CertificateFiles {
  std::string cert;
  std::string chain;
  std::string fullchain;
  std::string certpfx;
  std::string privkey;
};

struct CertificateRecord {
  int64_t id = 0;
  std::string status;
  std::string commonName;
  std::string expiryDate;  // sent as a JSON string, as the agent requires
  int64_t expiryDays = 0;
  CertificateFiles files;
};

struct TaskRecord {
  int64_t id = 0;
  int64_t certificateId = 0;
  std::string taskType;
  std::string status = "PENDING";
  int64_t priority = 0;
};

struct IssuedRecord {
  int64_t certificateId = 0;
  std::string csr;
  std::string cert;
  std::string subject;
  std::string serial;
  std::string notAfter;
};

// A scripted answer for the next `remaining` requests whose path matches
// `pattern` as a whole (and whose method is `method`, when set). A delay comes
// first; then the connection is dropped, or the given status and raw body are
// sent instead of the normal answer; a fault with only a delay lets the normal
// answer follow.
struct Fault {
  int64_t id = 0;
  std::string pattern;
  std::regex regex;
  std::string method;
  int remaining = 1;
  std::optional<int> status;
  std::optional<std::string> body;
  std::string contentType = "application/json";
  int delayMs = 0;
  bool drop = false;
};

// What arrived, as the server read it.
struct RecordedRequest {
  std::string method;
  std::string path;
  std::string target;  // path with the query, as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool tls = false;
  std::chrono::system_clock::time_point received;
};

// The JSON shapes the agent reads (and the admin API accepts).
Json ToJson(const CertificateRecord& cert, bool withFiles);
Json ToJson(const TaskRecord& task);
std::expected<CertificateRecord, std::string> CertificateFromJson(const Json& j);
std::expected<TaskRecord, std::string> TaskFromJson(const Json& j);
std::expected<Fault, std::string> FaultFromJson(const Json& j);

// Everything the server knows, shared by its handler threads.
class State {
 public:
  // Loads a seed document: {"certificates":[...], "tasks":[...]}.
  std::expected<void, std::string> Seed(const Json& seed);

  // Queues a task; an id of 0 gets the next free one. Gives the id.
  int64_t AddTask(TaskRecord task);
  // Hands out the oldest queued task, once.
  std::optional<TaskRecord> NextTask();

  // Adds or replaces a certificate; an id of 0 gets the next free one. Gives the id.
  int64_t PutCertificate(CertificateRecord cert);
  std::optional<CertificateRecord> Certificate(int64_t id) const;
  // Puts a certificate issued for an uploaded CSR into its record (chain: the CA)
  // and gives the record; no value when the certificate has gone meanwhile.
  std::optional<CertificateRecord> StoreIssued(IssuedRecord issued, const std::string& caPem);

  void AddReport(int64_t taskId, Json body);
  void AddHeartbeat(Json body);

  int64_t AddFault(Fault fault);
  void ClearFaults();
  // Takes one use of the first fault that matches, if any.
  std::optional<Fault> TakeFault(const std::string& method, const std::string& path);

  // Records a request on arrival and gives its sequence number; Finish adds the
  // answer's status (0 when dropped) once the request's effects are in place.
  size_t Begin(RecordedRequest request);
  void Finish(size_t seq, int status, bool dropped);
  Json Requests(const std::optional<std::regex>& path) const;
  void ClearRequests();
  // Waits until `count` requests whose path matches have finished (or merely
  // arrived, with `arrived`). Gives how many there were when it returned.
  size_t WaitFor(const std::regex& path, size_t count, std::chrono::milliseconds timeout, bool arrived);

  Json Snapshot() const;

  // Sleeps unless the server is stopping; wakes every waiter at Shutdown.
  void Sleep(std::chrono::milliseconds duration);
  void Shutdown();

 private:
  struct Entry {
    RecordedRequest request;
    size_t seq = 0;
    bool finished = false;
    int status = 0;
    bool dropped = false;
  };
  size_t countLocked(const std::regex& path, bool arrived) const;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  size_t waiting_ = 0;  // WaitFor calls in progress

  int64_t nextTaskId_ = 1;
  std::deque<TaskRecord> pending_;
  std::vector<TaskRecord> handedOut_;
  std::map<int64_t, CertificateRecord> certificates_;
  std::vector<IssuedRecord> issued_;
  std::vector<std::pair<int64_t, Json>> reports_;
  std::vector<Json> heartbeats_;
  int64_t nextFaultId_ = 1;
  std::vector<Fault> faults_;
  std::vector<Entry> requests_;
  size_t nextSeq_ = 1;
};

}  // namespace quendril::devserver
