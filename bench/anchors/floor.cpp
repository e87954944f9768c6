// The floor of the side-by-side benchmark: the agent's task loop on one libcurl
// easy handle kept for every exchange, answers read with nlohmann/json, and
// nothing else. It polls the management server, reports every task as
// unsupported (it runs no handler), and pauses after an empty or failed poll,
// printing the same lines as the agent, until a signal ends it.
//
// API_URL and API_TOKEN come from the environment.

#include <curl/curl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

namespace {

struct Task {
  int64_t id = 0;
  int64_t certificateId = 0;
  std::string type;
  std::string status;
  int64_t priority = 0;
};

// One line in one write, as the agent prints.
void Print(const std::string& line) {
  for (size_t at = 0; at < line.size();) {
    ssize_t n = ::write(1, line.data() + at, line.size() - at);
    if (n <= 0) return;
    at += static_cast<size_t>(n);
  }
}

size_t Collect(char* data, size_t size, size_t n, void* answer) {
  static_cast<std::string*>(answer)->append(data, size * n);
  return size * n;
}

class Client {
 public:
  explicit Client(const std::string& token) : curl_(curl_easy_init()) {
    for (const std::string& h : {std::string("Content-Type: application/json"), "X-QD-AGENT-TOKEN: " + token,
                                 std::string("Accept: application/json")}) {
      headers_ = curl_slist_append(headers_, h.c_str());
    }
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &answer_);
    curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(curl_, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl_, CURLOPT_MAXREDIRS, 9L);
    // The benchmark runs on loopback without a proxy; an explicit empty proxy
    // also spares libcurl reading the proxy variables at every transfer.
    curl_easy_setopt(curl_, CURLOPT_PROXY, "");
  }
  ~Client() {
    curl_easy_cleanup(curl_);
    curl_slist_free_all(headers_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One exchange on the kept handle: GET without a payload, POST with one. The
  // status line's code, with the answer in Answer(); or the transfer's error.
  std::expected<long, std::string> Exchange(const std::string& url, const std::string* payload) {
    answer_.clear();
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    if (payload == nullptr) {
      curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload->size()));
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, payload->data());
    }
    CURLcode rc = curl_easy_perform(curl_);
    if (rc != CURLE_OK) return std::unexpected(curl_easy_strerror(rc));
    long code = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }
  const std::string& Answer() const { return answer_; }

 private:
  CURL* curl_;
  curl_slist* headers_ = nullptr;
  std::string answer_;
};

// A missing key or null keeps the member's zero value.
template <typename T>
void Take(const nlohmann::json& object, const char* key, T& member) {
  auto found = object.find(key);
  if (found != object.end() && !found->is_null()) member = found->get<T>();
}

// The task of a get-task or report answer, or none; throws when it does not decode.
std::optional<Task> Decode(const std::string& answer) {
  nlohmann::json response = nlohmann::json::parse(answer);
  auto found = response.find("task");
  if (found == response.end() || found->is_null()) return std::nullopt;
  Task task;
  Take(*found, "id", task.id);
  Take(*found, "certificate_id", task.certificateId);
  Take(*found, "task_type", task.type);
  Take(*found, "status", task.status);
  Take(*found, "priority", task.priority);
  return task;
}

std::expected<std::optional<Task>, std::string> GetTask(Client& client, const std::string& base) {
  auto code = client.Exchange(base + "/get-task", nullptr);
  if (!code) return std::unexpected(code.error());
  if (*code != 200) return std::unexpected("API error: " + std::to_string(*code));
  try {
    return Decode(client.Answer());
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(e.what());
  }
}

// The outcome is not looked at: a report is sent once and never retried.
void ReportUnsupported(Client& client, const std::string& base, const Task& task) {
  const std::string body =
      nlohmann::ordered_json{{"status", "failed"},
                             {"report", {{"error", "unsupported task type: " + task.type}}}}
          .dump();
  auto code = client.Exchange(base + "/task/" + std::to_string(task.id) + "/report", &body);
  if (code && *code == 200) {
    try {
      Decode(client.Answer());
    } catch (const nlohmann::json::exception&) {
    }
  }
}

}  // namespace

int main() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const char* base = std::getenv("API_URL");
  const char* token = std::getenv("API_TOKEN");
  Client client(token != nullptr ? token : "");
  const std::string url = base != nullptr ? base : "";
  for (;;) {
    auto task = GetTask(client, url);
    if (!task) {
      Print("Error finding task: " + task.error() + "\n");
      std::this_thread::sleep_for(std::chrono::seconds(10));
    } else if (!*task) {
      Print("No tasks available (20s)\n");
      std::this_thread::sleep_for(std::chrono::seconds(20));
    } else {
      Print("*** TASK " + std::to_string((*task)->id) + ", TYPE: " + (*task)->type + "\n");
      ReportUnsupported(client, url, **task);
    }
  }
}
