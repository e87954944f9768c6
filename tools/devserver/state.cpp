/*
 * Turns JSON into certificate, task and fault records and back, and keeps those records, together
 * with a log of requests, in memory behind one mutex. Input passes through the FromJson functions,
 * which give either a complete record or an error text, before State stores it. Each request is
 * logged by Begin and completed by Finish under the sequence number Begin gave. Both wake the
 * condition variable that WaitFor and Sleep block on, and Shutdown ends those waits early. The
 * mutex isn't recursive, so a method holding it must not call another that locks; countLocked
 * exists for callers that already hold it.
 */
#include "tools/devserver/state.hpp"

#include <ctime>
#include <limits>

namespace quendril::devserver {

namespace {

// An absent or null optional key leaves `out` untouched, so the defaults set in the record structs
// survive, such as a task's "PENDING".
std::expected<void, std::string> takeString(const Json& j, const char* key, std::string& out, bool required) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) {
    if (required) return std::unexpected(std::string("missing \"") + key + "\"");
    return {};
  }
  if (!it->is_string()) return std::unexpected(std::string("\"") + key + "\" must be a string");
  out = it->get<std::string>();
  return {};
}

std::expected<void, std::string> takeInt(const Json& j, const char* key, int64_t& out, bool required) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) {
    if (required) return std::unexpected(std::string("missing \"") + key + "\"");
    return {};
  }
  // The JSON library also counts unsigned values as integers, so those above the signed maximum
  // need their own test: 9223372036854775808 would otherwise turn negative in the conversion
  // below. A value written as 3.0 is a float and is refused too.
  bool fits = it->is_number_integer() &&
              !(it->is_number_unsigned() &&
                it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
  if (!fits) return std::unexpected(std::string("\"") + key + "\" must be a 64-bit integer");
  out = it->get<int64_t>();
  return {};
}

// Encodes three bytes as four characters and pads the last group with '='. "Man" gives "TWFu",
// "Ma" gives "TWE=" and "M" gives "TQ==".
std::string base64(const std::string& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // The uint8_t casts keep bytes from 0x80 up from being sign-extended, which would set the bits
    // of their neighbours.
    uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One or two bytes are left. The missing ones count as zero bits: for "M", n is 0x4D0000, whose
  // top two groups are 19 ('T') and 16 ('Q').
  if (i < bytes.size()) {
    uint32_t n = uint8_t(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= uint8_t(bytes[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Formats in UTC with milliseconds, so 1500 ms after the epoch gives "1970-01-01T00:00:01.500Z".
// gmtime_r fills a local struct, so threads don't share a buffer.
std::string isoTime(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return buf;
}

}  // namespace

Json ToJson(const CertificateRecord& cert, bool withFiles) {
  Json j = {{"id", cert.id},
            {"status", cert.status},
            {"common_name", cert.commonName},
            {"cert_expiry_date_timestamp", cert.expiryDate},
            {"cert_expiry_days", cert.expiryDays}};
  // Without `withFiles` the key is left out altogether, not sent as an empty object.
  if (withFiles) {
    j["files"] = {{"cert", cert.files.cert},
                  {"chain", cert.files.chain},
                  {"fullchain", cert.files.fullchain},
                  {"certpfx", cert.files.certpfx},
                  {"privkey", cert.files.privkey}};
  }
  return j;
}

Json ToJson(const TaskRecord& task) {
  return {{"id", task.id},
          {"certificate_id", task.certificateId},
          {"task_type", task.taskType},
          {"status", task.status},
          {"priority", task.priority}};
}

std::expected<CertificateRecord, std::string> CertificateFromJson(const Json& j) {
  if (!j.is_object()) return std::unexpected("a certificate must be a JSON object");
  CertificateRecord c;
  // The braced list runs every take call, in order, before the loop looks at a result. The error
  // reported is therefore the first in list order, and the partly filled record is discarded.
  for (auto r : {takeInt(j, "id", c.id, false), takeString(j, "status", c.status, false),
                 takeString(j, "common_name", c.commonName, true),
                 takeString(j, "cert_expiry_date_timestamp", c.expiryDate, false),
                 takeInt(j, "cert_expiry_days", c.expiryDays, false)}) {
    if (!r) return std::unexpected(r.error());
  }
  // Missing or null "files" leaves all five strings empty. PutCertificate replaces whole records,
  // so fields left out here aren't kept from an earlier version.
  if (auto files = j.find("files"); files != j.end() && !files->is_null()) {
    if (!files->is_object()) return std::unexpected("\"files\" must be an object");
    for (auto r :
         {takeString(*files, "cert", c.files.cert, false), takeString(*files, "chain", c.files.chain, false),
          takeString(*files, "fullchain", c.files.fullchain, false),
          takeString(*files, "certpfx", c.files.certpfx, false),
          takeString(*files, "privkey", c.files.privkey, false)}) {
      if (!r) return std::unexpected(r.error());
    }
  }
  return c;
}

// Only the shape is checked: the certificate that "certificate_id" names need not exist.
std::expected<TaskRecord, std::string> TaskFromJson(const Json& j) {
  if (!j.is_object()) return std::unexpected("a task must be a JSON object");
  TaskRecord t;
  for (auto r : {takeInt(j, "id", t.id, false), takeInt(j, "certificate_id", t.certificateId, true),
                 takeString(j, "task_type", t.taskType, true), takeString(j, "status", t.status, false),
                 takeInt(j, "priority", t.priority, false)}) {
    if (!r) return std::unexpected(r.error());
  }
  return t;
}

std::expected<Fault, std::string> FaultFromJson(const Json& j) {
  if (!j.is_object()) return std::unexpected("a fault must be a JSON object");
  Fault f;
  // Read as 64-bit values first, so that the range checks below see the number as sent, before it
  // is narrowed to int.
  int64_t count = 1, delay = 0, status = 0;
  std::string body;
  for (auto r : {takeString(j, "path", f.pattern, true), takeString(j, "method", f.method, false),
                 takeInt(j, "count", count, false), takeInt(j, "delay_ms", delay, false),
                 takeInt(j, "status", status, false), takeString(j, "body", body, false),
                 takeString(j, "content_type", f.contentType, false)}) {
    if (!r) return std::unexpected(r.error());
  }
  if (count < 1) return std::unexpected("\"count\" must be at least 1");
  if (delay < 0 || delay > 3'600'000) return std::unexpected("\"delay_ms\" must be from 0 to 3600000");
  // Tests for the key because 0 is the local default: an omitted status passes, while an explicit
  // 0 is refused.
  if (j.contains("status") && (status < 100 || status > 599)) {
    return std::unexpected("\"status\" must be from 100 to 599");
  }
  if (auto drop = j.find("drop"); drop != j.end()) {
    if (!drop->is_boolean()) return std::unexpected("\"drop\" must be true or false");
    f.drop = drop->get<bool>();
  }
  // Compiling the pattern here turns a bad one into an error for the sender, and TakeFault needn't
  // compile it for each request.
  try {
    f.regex = std::regex(f.pattern);
  } catch (const std::regex_error& e) {
    return std::unexpected("\"path\" is not a valid regular expression: " + std::string(e.what()));
  }
  // Larger counts are capped, not refused: 5000000000 becomes 2147483647.
  f.remaining = static_cast<int>(std::min<int64_t>(count, std::numeric_limits<int>::max()));
  f.delayMs = static_cast<int>(delay);
  if (j.contains("status")) f.status = static_cast<int>(status);
  // Presence decides, not content, so "body": "" scripts an empty answer, while leaving the key
  // out sets no body.
  if (j.contains("body")) f.body = body;
  // Runs last because it needs the final values. {"path": "/x", "delay_ms": 500} passes; the same
  // with a delay of 0 would have no effect and is refused.
  if (!f.drop && !f.status && !f.body && f.delayMs == 0) {
    return std::unexpected("a fault needs one of \"status\", \"body\", \"delay_ms\" or \"drop\"");
  }
  return f;
}

// Stops at the first bad record, and those stored before it stay. Each record is locked separately
// by PutCertificate or AddTask, so no lock may be held here.
std::expected<void, std::string> State::Seed(const Json& seed) {
  if (!seed.is_object()) return std::unexpected("the seed must be a JSON object");
  for (const char* key : {"certificates", "tasks"}) {
    // The contains test must come first: on a const object, operator[] with a missing key is
    // undefined behaviour.
    if (seed.contains(key) && !seed[key].is_array()) {
      return std::unexpected(std::string("\"") + key + "\" must be an array");
    }
  }
  if (seed.contains("certificates")) {
    for (const auto& j : seed["certificates"]) {
      auto cert = CertificateFromJson(j);
      if (!cert) return std::unexpected("certificate: " + cert.error());
      PutCertificate(*cert);
    }
  }
  if (seed.contains("tasks")) {
    for (const auto& j : seed["tasks"]) {
      auto task = TaskFromJson(j);
      if (!task) return std::unexpected("task: " + task.error());
      AddTask(*task);
    }
  }
  return {};
}

int64_t State::AddTask(TaskRecord task) {
  std::lock_guard lock(mutex_);
  if (task.id == 0) task.id = nextTaskId_;
  // Keeps the counter above every id seen. After an explicit 7 the next free id is 8, and a later
  // explicit 3 leaves it at 8. Explicit ids aren't checked for duplicates.
  nextTaskId_ = std::max(nextTaskId_, task.id + 1);
  pending_.push_back(task);
  return task.id;
}

std::optional<TaskRecord> State::NextTask() {
  std::lock_guard lock(mutex_);
  if (pending_.empty()) return std::nullopt;
  TaskRecord task = pending_.front();
  pending_.pop_front();
  // The task moves to the handed-out list under the same lock, so two threads can't get the same
  // queue entry and Snapshot finds it in exactly one list.
  handedOut_.push_back(task);
  return task;
}

// The map is ordered, so its last key is the largest: with ids 3 and 9 stored, a new record gets
// 10. The lower bound of 1 keeps a generated id from being 0 or negative when only negative ids
// are stored.
int64_t State::PutCertificate(CertificateRecord cert) {
  std::lock_guard lock(mutex_);
  if (cert.id == 0)
    cert.id = certificates_.empty() ? 1 : std::max<int64_t>(1, certificates_.rbegin()->first + 1);
  int64_t id = cert.id;
  certificates_[id] = std::move(cert);
  return id;
}

std::optional<CertificateRecord> State::Certificate(int64_t id) const {
  std::lock_guard lock(mutex_);
  auto it = certificates_.find(id);
  if (it == certificates_.end()) return std::nullopt;
  return it->second;
}

// Looking up and updating under one lock keeps the record from being replaced in between. An
// unknown id changes nothing, and the issued certificate isn't logged either.
std::optional<CertificateRecord> State::StoreIssued(IssuedRecord issued, const std::string& caPem) {
  std::lock_guard lock(mutex_);
  auto it = certificates_.find(issued.certificateId);
  if (it == certificates_.end()) return std::nullopt;
  CertificateRecord& cert = it->second;
  cert.status = "ISSUED";
  cert.expiryDate = issued.notAfter;
  // Only the first blank is replaced: "2030-01-02 03:04:05" becomes "2030-01-02T03:04:05".
  if (auto blank = cert.expiryDate.find(' '); blank != std::string::npos) cert.expiryDate[blank] = 'T';
  cert.expiryDays = 90;
  // A key or bundle set earlier belongs to the previous certificate.
  cert.files = CertificateFiles{issued.cert, caPem, issued.cert + caPem, "", ""};
  // Moved last, since the lines above still read its strings. The log keeps the date as it was
  // given, with the blank.
  issued_.push_back(std::move(issued));
  changed_.notify_all();
  return cert;
}

void State::AddReport(int64_t taskId, Json body) {
  std::lock_guard lock(mutex_);
  reports_.emplace_back(taskId, std::move(body));
}

void State::AddHeartbeat(Json body) {
  std::lock_guard lock(mutex_);
  heartbeats_.push_back(std::move(body));
}

int64_t State::AddFault(Fault fault) {
  std::lock_guard lock(mutex_);
  // Overwrites any id the caller set. ClearFaults doesn't reset the counter, so ids aren't reused.
  fault.id = nextFaultId_++;
  faults_.push_back(std::move(fault));
  return faults_.back().id;
}

void State::ClearFaults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

// Faults are tried in the order they were added, and a used-up one is removed. With a count of 2
// on the first and a second fault for the same path, the third request gets the second fault.
std::optional<Fault> State::TakeFault(const std::string& method, const std::string& path) {
  std::lock_guard lock(mutex_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (!it->method.empty() && it->method != method) continue;
    if (!std::regex_match(path, it->regex)) continue;
    // Copied before the erase, which would leave the iterator invalid. The copy still shows the
    // count from before this use.
    Fault taken = *it;
    if (--it->remaining == 0) faults_.erase(it);
    return taken;
  }
  return std::nullopt;
}

size_t State::Begin(RecordedRequest request) {
  std::lock_guard lock(mutex_);
  Entry entry;
  entry.request = std::move(request);
  entry.seq = nextSeq_++;
  requests_.push_back(std::move(entry));
  changed_.notify_all();
  return requests_.back().seq;
}

// Searches from the newest entry, as the request is usually recent. If ClearRequests removed it
// meanwhile, nothing matches; sequence numbers go on after a clear, so a newer request can't be
// hit by mistake.
void State::Finish(size_t seq, int status, bool dropped) {
  std::lock_guard lock(mutex_);
  for (auto it = requests_.rbegin(); it != requests_.rend(); ++it) {
    if (it->seq != seq) continue;
    it->finished = true;
    it->status = status;
    it->dropped = dropped;
    break;
  }
  changed_.notify_all();
}

Json State::Requests(const std::optional<std::regex>& path) const {
  std::lock_guard lock(mutex_);
  Json list = Json::array();
  for (const auto& e : requests_) {
    const RecordedRequest& r = e.request;
    if (path && !std::regex_match(r.path, *path)) continue;
    Json headers = Json::array();
    // Each header becomes a two-element array, not an object member, so repeated names and their
    // order are kept.
    for (const auto& [name, value] : r.headers) headers.push_back({name, value});
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(r.received.time_since_epoch()).count();
    list.push_back({{"seq", e.seq},
                    {"method", r.method},
                    {"path", r.path},
                    {"target", r.target},
                    {"headers", headers},
                    {"body", r.body},
                    {"body_base64", base64(r.body)},
                    {"tls", r.tls},
                    {"received", isoTime(r.received)},
                    {"received_unix_ms", ms},
                    {"finished", e.finished},
                    {"status", e.finished && !e.dropped ? Json(e.status) : Json(nullptr)},
                    {"dropped", e.dropped}});
  }
  return list;
}

void State::ClearRequests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

// The caller must hold mutex_. Runs the regex over the whole log, matching the full path.
size_t State::countLocked(const std::regex& path, bool arrived) const {
  size_t n = 0;
  for (const auto& e : requests_) {
    if ((arrived || e.finished) && std::regex_match(e.request.path, path)) ++n;
  }
  return n;
}

size_t State::WaitFor(const std::regex& path, size_t count, std::chrono::milliseconds timeout, bool arrived) {
  std::unique_lock lock(mutex_);
  ++waiting_;
  // The wait releases the mutex, so handlers can go on recording, and recounts at each wake-up. It
  // also ends at the timeout or at Shutdown.
  changed_.wait_for(lock, timeout, [&] { return stopping_ || countLocked(path, arrived) >= count; });
  --waiting_;
  // Counted afresh, as the result can be below `count` after a timeout or Shutdown, or above it
  // when more requests came in.
  return countLocked(path, arrived);
}

// One lock covers all the lists, so they show the same moment. The ToJson functions take no lock
// and may be called here.
Json State::Snapshot() const {
  std::lock_guard lock(mutex_);
  Json pending = Json::array(), handed = Json::array(), certs = Json::array(), issued = Json::array(),
       reports = Json::array();
  for (const auto& t : pending_) pending.push_back(ToJson(t));
  for (const auto& t : handedOut_) handed.push_back(ToJson(t));
  for (const auto& [id, c] : certificates_) certs.push_back(ToJson(c, true));
  for (const auto& i : issued_) {
    issued.push_back({{"certificate_id", i.certificateId},
                      {"csr", i.csr},
                      {"cert", i.cert},
                      {"subject", i.subject},
                      {"serial", i.serial},
                      {"not_after", i.notAfter}});
  }
  for (const auto& [taskId, body] : reports_) reports.push_back({{"task_id", taskId}, {"body", body}});
  return {{"pending_tasks", pending}, {"handed_out", handed}, {"certificates", certs},
          {"issued", issued},         {"reports", reports},   {"heartbeats", heartbeats_},
          {"waiting", waiting_}};
}

// Shares the condition variable with the request log, so the predicate sends it back to waiting
// when Begin or Finish wakes it. Once stopping, it returns at once.
void State::Sleep(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, duration, [&] { return stopping_; });
}

void State::Shutdown() {
  std::lock_guard lock(mutex_);
  // Set under the lock so that a waiter can't check the flag, miss the notification and then sleep
  // for its full time. It is never reset, so later waits end at once too.
  stopping_ = true;
  changed_.notify_all();
}

}  // namespace quendril::devserver
