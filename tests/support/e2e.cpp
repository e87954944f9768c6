/*
 * Starts the development server and the agent as child processes for end-to-end tests and talks to
 * the server over HTTP. Children go through spawnProcess, which sends their output to files, and
 * are reaped through waitExit; waiting for a line of output means reading its file again until the
 * line is there. The DevServer constructor returns once the server has printed its URL, and tests
 * then steer it through admin requests. An Agent gets its config files before Start, which works
 * once per object. Its exit status is kept in status_, because the system hands it out a single
 * time.
 */
#include "tests/support/e2e.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace quendril::testing {

namespace fs = std::filesystem;

namespace {

// What spawnProcess needs to start one child. Names in `unset` go first and `env` is applied after
// them, so `env` can bring a name back; an entry without a value removes the name.
struct SpawnSpec {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> unset;
  std::map<std::string, std::optional<std::string>> env;
  fs::path cwd;
  fs::path stdoutFile;
  fs::path stderrFile;    // empty: with standard output
  bool ownGroup = false;  // a process group of its own, so that its children go with it
};

// Builds the child's environment and arguments, then its descriptors and signal state, and starts
// it. The caller owns the returned pid and must reap it with waitExit. A program that cannot be
// started throws.
pid_t spawnProcess(const SpawnSpec& spec) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    // The first '=' splits name from value, so "A=b=c" gives A the value "b=c". An entry without
    // '=' is not passed on.
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& name : spec.unset) env.erase(name);
  for (const auto& [name, value] : spec.env) {
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  std::vector<std::string> envStrings;
  for (const auto& [name, value] : env) envStrings.push_back(name + "=" + value);
  // These pointers lead into envStrings, so that vector must be complete before the first one is
  // taken and must stay unchanged until the spawn: growing it could move the strings. argv below
  // follows the same rule.
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argStrings{spec.program};
  argStrings.insert(argStrings.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  // The child carries out these actions in the order they are added here, before it executes the
  // program.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, spec.stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (spec.stderrFile.empty()) {
    // Descriptor 1 must already be the output file at this point. Sharing one open file, rather
    // than opening it twice, keeps a single write position, so the two streams do not overwrite
    // each other.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, spec.stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  }
  // Coming after the opens, this leaves relative output paths to be resolved against the test's
  // directory, while a relative program path is resolved against the new one.
  if (!spec.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, spec.cwd.c_str());
  // Nothing else of the test's: a socket that another thread has open would
  // otherwise live on in the child and keep that connection from closing.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Blocked and ignored signals survive an exec. The child therefore starts with an empty mask and
  // default handling of the signals listed below, so that a SIGTERM works on it whatever the test
  // process has set.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (spec.ownGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 stands for the child's own pid, which makes pid and group id equal; the Agent
    // destructor relies on that when it signals -pid_.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  sigset_t none, defaults;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigemptyset(&defaults);
  for (int sig : {SIGTERM, SIGINT, SIGPIPE, SIGCHLD, SIGHUP}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  pid_t pid = -1;
  // The error is the return value, not errno, which is why strerror gets rc further down.
  int rc = ::posix_spawnp(&pid, spec.program.c_str(), &actions, &attr, argv.data(), envp.data());
  // A program copied a moment ago may still be open for writing in a child
  // that another thread is just starting; that child lets go when it execs.
  for (int tries = 0; rc == ETXTBSY && tries < 100; ++tries) {
    // At most 100 tries with 10 ms between them: after about one second of ETXTBSY the error is
    // reported.
    std::this_thread::sleep_for(10ms);
    rc = ::posix_spawnp(&pid, spec.program.c_str(), &actions, &attr, argv.data(), envp.data());
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("cannot start " + spec.program + ": " + std::strerror(rc));
  return pid;
}

// Copies a program with descriptors that no child started meanwhile by another
// thread inherits: one that did would keep the copy busy for as long as it runs.
void copyProgram(const fs::path& from, const fs::path& to) {
  // O_CLOEXEC is set in the open call itself, because setting it afterwards would leave a moment
  // in which another thread's child could inherit the descriptor.
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw std::runtime_error("cannot read " + from.string() + ": " + std::strerror(errno));
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (out < 0) {
    ::close(in);
    throw std::runtime_error("cannot write " + to.string() + ": " + std::strerror(errno));
  }
  char buf[1 << 16];
  ssize_t n;
  bool ok = true;
  // A read of 0 is the end of the file. An interrupted read is tried again, and another read error
  // ends the loop with ok false.
  while (ok && (n = ::read(in, buf, sizeof buf)) != 0) {
    if (n < 0) {
      ok = errno == EINTR;
      continue;
    }
    // A short write counts as a failure; the rest of the block is not tried again.
    ok = ::write(out, buf, static_cast<size_t>(n)) == n;
  }
  ::close(in);
  // Some file systems report a failed write only at close, so its result decides too.
  if (::close(out) != 0) ok = false;
  if (!ok) throw std::runtime_error("cannot copy " + from.string() + " to " + to.string());
}

// Exit code, or minus the signal number; no value while it runs (or with a
// negative timeout, waits without limit).
std::optional<int> waitExit(pid_t pid, std::chrono::milliseconds timeout) {
  // Polls every 5 ms up to the deadline. With a negative timeout waitpid itself blocks and the
  // deadline is never looked at.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t got = ::waitpid(pid, &status, timeout.count() < 0 ? 0 : WNOHANG);
    // Exit code 3 gives 3, and death by SIGKILL gives -9. The child is reaped here, so a caller
    // must keep the value and not ask again.
    if (got == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    // An error other than an interruption, such as a pid that is not a child of this process, ends
    // as -1 instead of looping for good.
    if (got < 0 && errno != EINTR) return -1;
    // The deadline is checked after the child, so a timeout of 0 ms still makes one check and
    // returns at once.
    if (timeout.count() >= 0 && std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    if (got == 0) std::this_thread::sleep_for(5ms);
  }
}

// Returns what follows the prefix up to the line's end. A line without its newline gives ""
// because the writer may be halfway through it: "devserver ca /tmp/a" is not taken yet, and
// "devserver ca /tmp/a\n" gives "/tmp/a".
std::string firstLineAfter(const std::string& text, const std::string& prefix) {
  auto at = text.find(prefix);
  if (at == std::string::npos) return "";
  auto end = text.find('\n', at);
  if (end == std::string::npos) return "";
  return text.substr(at + prefix.size(), end - at - prefix.size());
}

// libcurl calls this once for each piece of the body. Returning less than it was given would abort
// the transfer.
size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// Agent::Start removes these from the inherited environment, so that settings of the machine
// running the tests do not reach the agent. A test that wants one passes it in `env`, which is
// applied later.
const char* kAgentVariables[] = {"API_URL",  "API_TOKEN",  "ORG",        "COUNTRY",     "STATE",
                                 "LOCALITY", "HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                                 "NO_PROXY", "no_proxy",   "ALL_PROXY",  "all_proxy"};

}  // namespace

// Makes one request on a fresh handle. An HTTP error status is an ordinary answer here; `error` is
// filled when no complete answer came, and the body may then hold the part that did arrive.
HttpAnswer Http(const HttpRequest& request) {
  static std::once_flag curlReady;
  // Several threads may make their first request together, and the global setup has to be finished
  // before any handle is made.
  std::call_once(curlReady, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  HttpAnswer answer;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    answer.error = "curl_easy_init failed";
    return answer;
  }
  curl_slist* headers = nullptr;
  // No "Expect: 100-continue" pause before larger bodies.
  headers = curl_slist_append(headers, "Expect:");
  for (const auto& [name, value] : request.headers) {
    // The list keeps its own copy of the text, so the temporary string may go.
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  }
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  // These methods send a body even when it is empty, so the server sees a length of 0 rather than
  // no length.
  if (!request.body.empty() || request.method == "POST" || request.method == "PATCH" ||
      request.method == "PUT") {
    // libcurl does not copy the body, so `request` must live until the transfer ends. The explicit
    // size lets the body hold NUL bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // Bypasses proxies for every host, including one named in the test's own environment.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  // Keeps libcurl from using signals for timeouts, which does not work in a process with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  if (!request.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, request.caFile.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);

  CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  } else {
    answer.error = curl_easy_strerror(rc);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return answer;
}

// Runs a program to its end and returns standard output and standard error together. If the time
// runs out the program is killed, `status` stays empty and `output` holds what it had written by
// then.
ProgramResult RunProgram(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  if (argv.empty()) throw std::runtime_error("RunProgram needs a program");
  TempDir dir;
  SpawnSpec spec;
  spec.program = argv[0];
  spec.args.assign(argv.begin() + 1, argv.end());
  spec.stdoutFile = dir / "output.txt";
  pid_t pid = spawnProcess(spec);
  ProgramResult result;
  result.status = waitExit(pid, timeout);
  if (!result.status) {
    ::kill(pid, SIGKILL);
    // SIGKILL cannot be caught, so a wait without limit is fitting; it also reaps the child before
    // its output is read.
    waitExit(pid, -1ms);
  }
  result.output = ReadFile(spec.stdoutFile);
  return result;
}

// Starts the server and waits until it can be reached, or throws with its standard error.
// stateDir_ is built from dir_, so dir_ has to be declared before it in the class.
DevServer::DevServer(DevServerOptions options) : options_(std::move(options)), stateDir_(dir_ / "state") {
  if (DevServerProgram().empty()) throw std::runtime_error("this build has no development server");
  SpawnSpec spec;
  spec.program = DevServerProgram().string();
  // Port 0 lets the system choose a free port, so servers can run side by side. The URL is
  // therefore known only from the server's output.
  spec.args = {"--listen", "127.0.0.1", "--port", "0", "--state", stateDir_.string()};
  if (options_.token) spec.args.insert(spec.args.end(), {"--token", *options_.token});
  if (options_.tls) spec.args.push_back("--tls");
  if (!options_.tlsCert.empty()) {
    spec.args.insert(spec.args.end(), {"--tls-cert", options_.tlsCert, "--tls-key", options_.tlsKey});
  }
  if (!options_.seed.empty()) {
    WriteFile(dir_ / "seed.json", options_.seed);
    spec.args.insert(spec.args.end(), {"--seed", (dir_ / "seed.json").string()});
  }
  spec.args.insert(spec.args.end(), options_.extraArgs.begin(), options_.extraArgs.end());
  spec.stdoutFile = dir_ / "stdout.txt";
  spec.stderrFile = dir_ / "stderr.txt";
  pid_ = spawnProcess(spec);

  // Making the CA takes openssl a moment on a busy machine.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    std::string out = ReadFile(spec.stdoutFile);
    baseUrl_ = firstLineAfter(out, "devserver listening on ");
    caFile_ = firstLineAfter(out, "devserver ca ");
    // The listening line ends the wait. The CA path comes from the same read of the output and is
    // empty if no such line was there.
    if (!baseUrl_.empty()) {
      trustFile_ = options_.tlsTrust.empty() ? caFile_ : options_.tlsTrust;
      break;
    }
    auto exited = waitExit(pid_, 0ms);
    if (exited || std::chrono::steady_clock::now() >= deadline) {
      // A constructor that throws gets no destructor call, so a server still running must be
      // killed and reaped here.
      if (!exited) {
        ::kill(pid_, SIGKILL);
        waitExit(pid_, -1ms);
      }
      pid_ = -1;
      throw std::runtime_error("the development server did not start: " + ReadFile(spec.stderrFile));
    }
    std::this_thread::sleep_for(5ms);
  }
}

// Asks the server to stop and gives it 10 s before killing it. Trouble is reported as a test
// failure, because throwing from a destructor would end the whole test program.
DevServer::~DevServer() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  auto status = waitExit(pid_, 10s);
  if (!status) {
    ::kill(pid_, SIGKILL);
    waitExit(pid_, -1ms);
    ADD_FAILURE() << "the development server did not stop on SIGTERM";
  } else if (*status != 0) {
    // A sanitizer's finding ends the server with a non-zero status.
    ADD_FAILURE() << "the development server ended with status " << *status << ":\n" << Log();
  }
}

std::string DevServer::Log() const { return ReadFile(dir_ / "stderr.txt"); }

// Sends one admin request and returns the parsed answer. Anything but status 200 throws, so the
// callers below can read their fields directly. With no HTTP answer the message carries the
// transfer's error, otherwise the status and body.
nlohmann::json DevServer::admin(const std::string& method, const std::string& target,
                                const nlohmann::json& body) {
  HttpRequest request;
  request.method = method;
  request.url = baseUrl_ + target;
  // A null body means none is sent; dump() would turn it into the text "null".
  if (!body.is_null()) request.body = body.dump();
  request.caFile = trustFile_;
  HttpAnswer answer = Http(request);
  if (answer.status != 200) {
    throw std::runtime_error(
        method + " " + target + " failed: " +
        (answer.error.empty() ? std::to_string(answer.status) + " " + answer.body : answer.error));
  }
  return nlohmann::json::parse(answer.body);
}

int64_t DevServer::AddTask(int64_t certificateId, const std::string& taskType) {
  return admin("POST", "/_admin/tasks", {{"certificate_id", certificateId}, {"task_type", taskType}})["id"];
}

int64_t DevServer::PutCertificate(const nlohmann::json& certificate) {
  return admin("POST", "/_admin/certificates", certificate)["id"];
}

// Registers a fault and returns its id. Path, count and drop are sent each time; the other fields
// are left out when unset, so a missing status differs from one that was chosen.
int64_t DevServer::AddFault(const Fault& fault) {
  nlohmann::json j = {{"path", fault.path}, {"count", fault.count}, {"drop", fault.drop}};
  if (!fault.method.empty()) j["method"] = fault.method;
  if (fault.status) j["status"] = *fault.status;
  if (fault.body) j["body"] = *fault.body;
  if (fault.delayMs > 0) j["delay_ms"] = fault.delayMs;
  return admin("POST", "/_admin/faults", j)["id"];
}

void DevServer::ClearFaults() { admin("DELETE", "/_admin/faults", nullptr); }

nlohmann::json DevServer::Requests(const std::string& pathRegex) {
  std::string target = "/_admin/requests";
  if (!pathRegex.empty()) {
    // A regex often holds characters with a meaning in a query: unescaped, the "+" of "a+b" could
    // be read as a space and an "&" would end the parameter. Here it is sent as "a%2Bb".
    char* escaped = curl_easy_escape(nullptr, pathRegex.c_str(), static_cast<int>(pathRegex.size()));
    target += std::string("?path=") + escaped;
    curl_free(escaped);
  }
  return admin("GET", target, nullptr)["requests"];
}

void DevServer::ClearRequests() { admin("DELETE", "/_admin/requests", nullptr); }

nlohmann::json DevServer::State() { return admin("GET", "/_admin/state", nullptr); }

// The server does the waiting and answers 200 once the count is reached or 408 when the time is
// up, which gives false. Any other outcome throws.
bool DevServer::WaitForRequests(const std::string& pathRegex, size_t count, std::chrono::milliseconds timeout,
                                bool arrived) {
  char* escaped = curl_easy_escape(nullptr, pathRegex.c_str(), static_cast<int>(pathRegex.size()));
  HttpRequest request;
  request.url = baseUrl_ + "/_admin/wait?path=" + escaped + "&count=" + std::to_string(count) +
                "&timeout_ms=" + std::to_string(timeout.count()) + (arrived ? "&arrived=1" : "");
  curl_free(escaped);
  request.caFile = trustFile_;
  // The client waits longer than the server, so that the 408 arrives before libcurl gives up: a
  // wait of 5 s allows the request 35 s.
  request.timeout = timeout + 30s;
  HttpAnswer answer = Http(request);
  if (answer.status != 200 && answer.status != 408) {
    throw std::runtime_error(
        "waiting for requests failed: " +
        (answer.error.empty() ? std::to_string(answer.status) + " " + answer.body : answer.error));
  }
  return answer.status == 200;
}

// Sends a request with the headers of an API client, and the token if the server was given one.
// Unlike admin it returns any status, so a test can look at refusals.
HttpAnswer DevServer::Call(const std::string& method, const std::string& path, const std::string& body) {
  HttpRequest request;
  request.method = method;
  request.url = baseUrl_ + path;
  request.body = body;
  request.caFile = trustFile_;
  request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  if (options_.token) request.headers.emplace_back("X-QD-AGENT-TOKEN", *options_.token);
  return Http(request);
}

fs::path AgentUnderTest() {
  // A variable that is set but empty counts as unset.
  const char* chosen = std::getenv("QUENDRIL_AGENT_BIN");
  return chosen != nullptr && *chosen != '\0' ? fs::path(chosen) : AgentProgram();
}

// Gives the agent a base directory of its own by copying the program there, so that agents in
// parallel tests do not share config. program_ is built from baseDir_, which must be declared
// before it.
Agent::Agent(const fs::path& program) : baseDir_(dir_ / "agent"), program_(baseDir_ / "quendril-agent") {
  fs::create_directories(baseDir_ / "config");
  fs::create_directories(dir_ / "cwd");
  copyProgram(program, program_);
  // The umask limits the mode given at creation: with 077 the copy would be 0700. Setting it again
  // makes it 0755 everywhere.
  fs::permissions(program_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
}

// Runs the program where it lies, so the Write calls below put config files beside that program.
// canonical follows symbolic links and throws if the program does not exist.
Agent::Agent(const fs::path& program, InPlace)
    : baseDir_(fs::canonical(program).parent_path()), program_(program) {
  fs::create_directories(dir_ / "cwd");
}

Agent::~Agent() {
  if (pid_ <= 0) return;
  // The whole group, even after the agent itself ended: a command it started
  // is left running when it stops, and goes with the test.
  ::kill(-pid_, SIGKILL);
  // Once status_ is set the child has been reaped, and its pid must not be waited for again.
  if (!status_) waitExit(pid_, -1ms);
}

void Agent::WriteEnv(const std::string& text) { WriteFile(baseDir_ / "config" / ".env", text, 0600); }

void Agent::WriteCertificatesYaml(const std::string& text) {
  WriteFile(baseDir_ / "config" / "certificates.yaml", text, 0600);
}

// Starts the program without waiting for it to be ready; tests use the WaitFor calls for that. A
// second call throws, even after the agent has ended, because pid_ is never cleared.
void Agent::Start(const std::map<std::string, std::optional<std::string>>& env,
                  const std::vector<std::string>& args) {
  if (pid_ > 0) throw std::runtime_error("the agent was already started");
  SpawnSpec spec;
  spec.program = program_.string();
  spec.args = args;
  spec.unset.assign(std::begin(kAgentVariables), std::end(kAgentVariables));
  spec.env = env;
  // Anything the agent wrongly puts beside the working directory lands here, not in its base.
  spec.cwd = dir_ / "cwd";
  spec.stdoutFile = dir_ / "stdout.txt";
  spec.stderrFile = dir_ / "stderr.txt";
  spec.ownGroup = true;
  pid_ = spawnProcess(spec);
}

bool Agent::waitForFile(const fs::path& file, const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The whole file is searched each time, so text printed before this call counts as well.
    if (ReadFile(file).find(text) != std::string::npos) return true;
    if (pid_ <= 0) return false;
    // The status is stored at once because waitpid gives it a single time; Wait and the destructor
    // depend on it. The file is then read again, since the agent may have written the text between
    // the read above and its end.
    if (!status_) status_ = waitExit(pid_, 0ms);
    // The agent has ended: what it wrote is all there will be.
    if (status_) return ReadFile(file).find(text) != std::string::npos;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

bool Agent::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  return waitForFile(dir_ / "stdout.txt", text, timeout);
}

bool Agent::WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) {
  return waitForFile(dir_ / "stderr.txt", text, timeout);
}

std::string Agent::Stdout() const { return ReadFile(dir_ / "stdout.txt"); }

fs::path Agent::StdoutFile() const { return dir_ / "stdout.txt"; }

fs::path Agent::StderrFile() const { return dir_ / "stderr.txt"; }

std::string Agent::Stderr() const { return ReadFile(dir_ / "stderr.txt"); }

// After the agent has been reaped its pid may belong to another process, so nothing is sent once
// the status is known.
void Agent::Signal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

// A known status is returned again without waiting. After a timeout the result is empty, the agent
// runs on, and the call can be repeated.
std::optional<int> Agent::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) throw std::runtime_error("the agent was not started");
  if (!status_) status_ = waitExit(pid_, timeout);
  return status_;
}

PemPair SelfSignedPem(const std::string& cn) {
  TempDir dir;
  ProgramResult made = RunProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                   "ec_paramgen_curve:P-256", "-nodes", "-keyout", (dir / "key.pem").string(),
                                   "-out", (dir / "cert.pem").string(), "-days", "2", "-subj", "/CN=" + cn});
  // `status` is optional, and an empty one also differs from 0, so a timeout throws here too.
  if (made.status != 0) throw std::runtime_error("openssl req: " + made.output);
  return {ReadFile(dir / "cert.pem"), ReadFile(dir / "key.pem")};
}

// Builds the certificate in the library to set an exact end, given as "20300101000000Z" for
// example. An end in the past is accepted and gives an expired certificate.
PemPair SelfSignedPemUntil(const std::string& cn, const std::string& notAfter) {
  auto fail = [](const std::string& what) { throw std::runtime_error("self-signed certificate: " + what); };
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!key || !cert) fail("no key or certificate object");
  // The field counts from zero, so 2 means X.509 version 3.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 0x9999);
  // Starting 3600 s, one hour, ago makes the certificate valid at once even if two clocks differ a
  // little.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  if (ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), notAfter.c_str()) != 1)
    fail("end " + notAfter);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()),
                             -1, -1, 0);
  // The name is copied, so the subject must be complete before this. Equal issuer and subject,
  // with a signature by its own key, make the certificate self-signed.
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  // Signing comes last because the signature covers the fields set above; a later change would
  // make it invalid.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) fail("signing");
  // Runs one of the two PEM writers on a memory buffer. The buffer owns `data`, so the text is
  // copied into a string before the buffer is freed.
  auto pem = [&](auto write) {
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
    if (!out || write(out.get()) != 1) fail("PEM");
    char* data = nullptr;
    const long n = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<size_t>(n));
  };
  // The key is written without a cipher or passphrase, so a program can read it without asking for
  // one.
  return {pem([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); }), pem([&](BIO* b) {
            return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
          })};
}

}  // namespace quendril::testing
