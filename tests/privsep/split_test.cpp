// The split as the service makes it, through the probe: what the network part
// is and may do, what the host part takes from it, and how the death of one
// ends the other. Needs root; runs as the system user that the fixture test
// makes (QUENDRIL_PRIVSEP_USER), or makes it when run by hand.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/privsep/ops.hpp"
#include "app/privsep/wire.hpp"
#include "app/utils/fd/fd.hpp"
#include "tests/support/e2e.hpp"
#include "tests/support/support.hpp"

namespace quendril::privsep {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::TempDir;

constexpr auto kDeadline = 20s;

std::string testUser() {
  const char* u = std::getenv("QUENDRIL_PRIVSEP_USER");
  return u != nullptr && *u != '\0' ? u : "_quendril-test";
}

// The user, made when missing (one maker at a time: parallel tests' useradd
// would fail on each other's lock of /etc/passwd).
passwd* ensureUser() {
  const std::string name = testUser();
  Fd lock(::open("/run/lock/quendril-privsep-user.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (lock.Get() >= 0) ::flock(lock.Get(), LOCK_EX);
  if (::getpwnam(name.c_str()) == nullptr) {
    const std::string cmd =
        "useradd --system --user-group --no-create-home --home-dir /nonexistent "
        "--shell /usr/sbin/nologin " +
        name;
    if (std::system(cmd.c_str()) != 0) return nullptr;
  }
  return ::getpwnam(name.c_str());
}

// Whether `fd` turns readable before `until`.
bool readable(int fd, Clock::time_point until) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    const int n = ::poll(&p, 1, static_cast<int>(left));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// Waits for `pid`, a child of this process, to end; its wait status, or -1
// when it was still running at the deadline.
int waitEnd(pid_t pid, Clock::time_point until) {
  Fd handle(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (handle.Get() >= 0 && !readable(handle.Get(), until)) return -1;
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid ? status : -1;
}

// The probe running, its standard output and error in one pipe that it
// takes for the journal's stream (so that its lines carry their priority).
class Probe {
 public:
  Probe(const std::vector<std::string>& args, const std::string& input, bool closeInput = true,
        const std::map<std::string, std::string>& env = {},
        const std::string& program = QUENDRIL_PRIVSEP_PROBE) {
    int out[2], in[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      struct stat st {};
      ::fstat(1, &st);
      ::setenv("JOURNAL_STREAM", fmt::format("{}:{}", st.st_dev, st.st_ino).c_str(), 1);
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> argv{const_cast<char*>(program.c_str())};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(in[0]);
    out_.Reset(out[0]);
    in_.Reset(in[1]);
    for (std::string_view rest = input; !rest.empty();) {
      const ssize_t n = ::write(in_.Get(), rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    if (closeInput) in_.Reset();
  }
  ~Probe() {
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  pid_t Pid() const { return pid_; }
  void CloseInput() { in_.Reset(); }

  // Reads until the output holds `needle` (or ends, or the deadline passes).
  bool Saw(std::string_view needle, Clock::time_point until = Clock::now() + kDeadline) {
    while (text_.find(needle) == std::string::npos) {
      if (!readMore(until)) return text_.find(needle) != std::string::npos;
    }
    return true;
  }
  // Reads to the end of the output, then waits for the probe; its wait status.
  int Finish(Clock::time_point until = Clock::now() + kDeadline) {
    while (readMore(until)) {
    }
    status_ = waitEnd(pid_, until);
    return status_;
  }
  const std::string& Text() const { return text_; }

  // The value of the "key=value" line, or "(none)".
  std::string Value(const std::string& key) const {
    for (const std::string& line : testing::SplitLines(text_)) {
      if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
    }
    return "(none)";
  }
  // The ready line's pids.
  pid_t HostPid() {
    Saw("network=");
    const size_t at = text_.find("ready host=");
    return at == std::string::npos ? -1 : std::atoi(text_.c_str() + at + 11);
  }

 private:
  bool readMore(Clock::time_point until) {
    if (out_.Get() < 0 || !readable(out_.Get(), until)) return false;
    char buf[4096];
    const ssize_t n = ::read(out_.Get(), buf, sizeof buf);
    if (n <= 0) {
      out_.Reset();
      return false;
    }
    text_.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int status_ = -1;
  Fd out_, in_;
  std::string text_;
};

std::string statusField(pid_t pid, const std::string& key) {
  for (const std::string& line :
       testing::SplitLines(testing::ReadFile(fmt::format("/proc/{}/status", pid)))) {
    if (line.starts_with(key + ":")) {
      std::string v = line.substr(key.size() + 1);
      v.erase(0, v.find_first_not_of(" \t"));
      return v;
    }
  }
  return "(none)";
}

class SplitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the split needs root";
    user_ = ensureUser();
    ASSERT_NE(user_, nullptr) << "no user " << testUser() << " could be made";
    // The network part reaches its folder through the temporary one.
    fs::permissions(dir_.path(), fs::perms(0755));
    fs::create_directories(state());
    ASSERT_EQ(::chown(state().c_str(), user_->pw_uid, user_->pw_gid), 0);
    fs::create_directories(base() / "data");
    fs::create_directories(dir_ / "rootdir");
    testing::WriteFile(dir_ / "secret", "a root-only key\n", 0600);
    // Orphans come to this process, so that the host part's end is seen.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  }

  std::vector<std::string> args(std::vector<std::string> mode) {
    std::vector<std::string> a{testUser(), state().string(), base().string()};
    a.insert(a.end(), mode.begin(), mode.end());
    return a;
  }
  fs::path state() { return dir_ / "state"; }
  fs::path base() { return dir_ / "base"; }
  // Everything under data/, as relative paths.
  std::vector<std::string> written() {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(base() / "data"))
      out.push_back(fs::relative(e.path(), base()).string());
    return out;
  }

  TempDir dir_;
  passwd* user_ = nullptr;
};

TEST_F(SplitTest, TheNetworkPartKeepsNothingOfRoot) {
  Probe probe(args({"confinement", (dir_ / "secret").string(), (dir_ / "rootdir").string()}), "", false);
  const pid_t host = probe.HostPid();
  ASSERT_GT(host, 0) << probe.Text();
  ASSERT_TRUE(probe.Saw("killHost=")) << probe.Text();
  const std::string uid = std::to_string(user_->pw_uid), gid = std::to_string(user_->pw_gid);
  // Its own lines of /proc/self/status, whole.
  const std::string want[] = {
      "Uid:\t" + uid + "\t" + uid + "\t" + uid + "\t" + uid,
      "Gid:\t" + gid + "\t" + gid + "\t" + gid + "\t" + gid,
      "CapInh:\t0000000000000000",
      "CapPrm:\t0000000000000000",
      "CapEff:\t0000000000000000",
      "CapBnd:\t0000000000000000",
      "CapAmb:\t0000000000000000",
      "NoNewPrivs:\t1",
      "Seccomp:\t2",
  };
  for (const std::string& line : want) {
    EXPECT_NE(probe.Text().find("\n" + line + "\n"), std::string::npos) << line << " in:\n" << probe.Text();
  }
  const size_t groups = probe.Text().find("\nGroups:");
  ASSERT_NE(groups, std::string::npos);
  const std::string listed =
      probe.Text().substr(groups + 8, probe.Text().find('\n', groups + 1) - groups - 8);
  EXPECT_EQ(listed.find_first_not_of(" \t"), std::string::npos) << "supplementary groups: " << listed;
  // What each attempt gave: only the network part's own folder takes a file.
  const std::map<std::string, std::string> attempts = {
      {"setuid0", "EPERM"},
      {"readRootFile", "EACCES"},
      {"writeRootDir", "EACCES"},
      {"writeState", "ok"},
      {"socketAlg", "EPERM"},  // the filter: an unprivileged user may make one
                               // elsewhere
      {"fork", "EPERM"},       // the filter: threads only
      {"unshareUser", "EPERM"},
      {"killHost", "EPERM"},
  };
  for (const auto& [key, outcome] : attempts) EXPECT_EQ(probe.Value(key), outcome) << key;
  ASSERT_GT(std::stoi(probe.Value("landlock")), 0) << "this kernel has Landlock; it must be in use";
  // World-writable, yet not the network part's to write.
  EXPECT_EQ(probe.Value("writeTmp"), "EACCES");

  // Not dumpable: its /proc files are root's, though it is not.
  struct stat st {};
  ASSERT_EQ(::stat(fmt::format("/proc/{}/status", probe.Pid()).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  // The host part keeps root.
  EXPECT_EQ(statusField(host, "Uid"), "0\t0\t0\t0");
  probe.CloseInput();
  const int status = probe.Finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << probe.Text();
}

TEST_F(SplitTest, TheHostPartMakesTheKeyAndGivesOnlyTheCSR) {
  Probe probe(args({"csr", "5", "www.example.test"}), "");
  const int status = probe.Finish();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << probe.Text();
  EXPECT_EQ(probe.Value("status"), "0") << probe.Text();
  EXPECT_EQ(probe.Value("field"), "-----BEGIN CERTIFICATE REQUEST-----") << probe.Text();
  // The key is root's alone, where the store keeps it.
  bool key = false;
  for (const auto& e : fs::recursive_directory_iterator(base() / "data" / "private")) {
    if (!e.is_regular_file()) continue;
    struct stat st {};
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << e.path();
    EXPECT_EQ(st.st_mode & 077, 0u) << e.path();
    key = key || testing::ReadFile(e.path()).find("PRIVATE KEY") != std::string::npos;
  }
  EXPECT_TRUE(key) << "no key under data/private";
}

Message makeCSR(std::vector<Field> fields) {
  return Message{Kind::Request, ops::kMakeCSR.code, Status::Ok, fields};
}
Message makeCSR(int64_t id, std::string name) {
  return makeCSR({Field::Int(id), Field::Text(std::move(name))});
}

// A frame around any body, well formed or not.
std::string frameAround(const std::string& body) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((body.size() >> (8 * i)) & 0xff));
  return out + body;
}

TEST_F(SplitTest, AHostileNetworkPartIsRefusedAndNothingIsWritten) {
  struct Row {
    const char* what;
    std::string frame;
    const char* reason;  // in the refusal's line
  };
  const std::string twoFieldsOneGiven = std::string("\x01\x01\x00\x02\x01", 5) + std::string(8, '\x05');
  const Row rows[] = {
      {"garbage", frameAround(std::string("\x09\x01\x00\x00zzzz", 8)), "make CSR: unknown kind 9"},
      {"an unknown operation", Framed(Message{Kind::Request, 77, Status::Ok, {}}),
       "operation 77: unknown operation"},
      {"an answer sent as a request", Framed(Message{Kind::Answer, 1, Status::Ok, {}}),
       "where a request belongs"},
      {"no certificate ID", Framed(makeCSR(0, "a.example")), "certificate: 0 is no ID"},
      {"a negative ID", Framed(makeCSR(-5, "a.example")), "certificate: -5 is no ID"},
      {"a text for the ID", Framed(makeCSR({Field::Text("5"), Field::Text("a.example")})),
       "certificate: a text where an integer belongs"},
      {"a field too few", Framed(makeCSR({Field::Int(5)})), "1 fields where 2 belong"},
      {"a field too many", Framed(makeCSR({Field::Int(5), Field::Text("a"), Field::Text("b")})),
       "3 fields where 2 belong"},
      {"a name over its bound", Framed(makeCSR(5, std::string(201, 'a'))),
       "201 bytes, over the bound of 200"},
      {"a relative path", Framed(makeCSR(5, "../../../etc/cron.d/job")), "common name: not a name"},
      {"an absolute path", Framed(makeCSR(5, "/etc/shadow")), "common name: not a name"},
      {"the parent folder", Framed(makeCSR(5, "..")), "common name: not a name"},
      {"a line break", Framed(makeCSR(5, "a.example\n* * * * * root sh")), "common name: not a name"},
      {"a NUL", Framed(makeCSR(5, std::string("a.example\0/etc", 14))), "common name: not a name"},
      {"a byte not UTF-8", Framed(makeCSR(5, "a\xff.example")), "common name: not a name"},
      {"a field cut short", frameAround(twoFieldsOneGiven), "field 2 missing"},
      {"bytes after the fields", frameAround(Encode(makeCSR(5, "a.example")) + "!"),
       "1 bytes after the last field"},
  };
  // Last, a frame over the bound, which ends the serving: so the probe sees
  // the channel close once every row before it was answered.
  std::string input;
  for (const Row& r : rows) input += r.frame;
  input += std::string("\x01\x00\x40\x00", 4) + Encode(makeCSR(5, "a.example"));
  Probe probe(args({"raw"}), input);
  const pid_t host = probe.HostPid();
  probe.Finish();
  std::vector<std::string> refusals, answers;
  for (const std::string& line : testing::SplitLines(probe.Text())) {
    if (line.starts_with("<3>Refused a request from the network part: ")) refusals.push_back(line);
    if (line.starts_with("answer ")) answers.push_back(line);
  }
  // Every frame is answered, refused, and said at error priority.
  ASSERT_EQ(answers.size(), std::size(rows)) << probe.Text();
  ASSERT_EQ(refusals.size(), std::size(rows)) << probe.Text();
  for (size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_NE(answers[i].find(" status=1 "), std::string::npos) << rows[i].what << ": " << answers[i];
    EXPECT_NE(refusals[i].find(rows[i].reason), std::string::npos) << rows[i].what << ": " << refusals[i];
  }
  EXPECT_NE(
      probe.Text().find("<3>The channel from the network part broke: a frame of 4194305 bytes, over the "
                        "bound of 4194304\n"),
      std::string::npos)
      << probe.Text();
  // It ended with the serving; once the main process has gone, it is this
  // process's to reap.
  EXPECT_NE(waitEnd(host, Clock::now() + kDeadline), -1) << "the host part still runs";
  EXPECT_EQ(written(), std::vector<std::string>{}) << "the host part wrote under data/";
}

TEST_F(SplitTest, TheHostPartsQuestionIsAnsweredAndItsReplyChecked) {
  struct Row {
    const char* reply;
    int exit;              // the network part's status
    const char* outcome;   // in the network part's output
    const char* hostLine;  // the host part's line at error priority, or empty
  };
  const Row rows[] = {
      {"echo", 0, "field=host part heard: hello", ""},
      {"fail", 0, "reason=the question failed: asked to fail", ""},
      {"long", 1, "",
       "<3>The network part's reply to echo broke the channel: text: 65 bytes, over the bound of 64"},
      {"nul", 1, "",
       "<3>The network part's reply to echo broke the channel: text: a NUL or a byte not UTF-8"},
      {"int", 1, "",
       "<3>The network part's reply to echo broke the channel: text: an integer where a text belongs"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.reply);
    Probe probe(args({"ask", r.reply}), "");
    const int status = probe.Finish();
    ASSERT_TRUE(WIFEXITED(status)) << probe.Text();
    EXPECT_EQ(WEXITSTATUS(status), r.exit) << probe.Text();
    if (*r.outcome != '\0') {
      EXPECT_NE(probe.Text().find(std::string(r.outcome) + "\n"), std::string::npos) << probe.Text();
    }
    if (*r.hostLine != '\0') {
      EXPECT_NE(probe.Text().find(std::string(r.hostLine) + "\n"), std::string::npos) << probe.Text();
      // The main process ends with a line at error priority of its own.
      EXPECT_NE(probe.Text().find("\n<3>"), probe.Text().rfind("\n<3>")) << probe.Text();
    }
  }
}

TEST_F(SplitTest, TheDeathOfOnePartEndsTheOther) {
  enum class Kills { Host, Network, Exec };
  struct Row {
    const char* what;
    Kills kills;
  };
  const Row rows[] = {
      {"the host part is killed", Kills::Host},
      {"the main process is killed", Kills::Network},
      {"the network part starts a program", Kills::Exec},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Probe probe(args({r.kills == Kills::Exec ? "exec" : "wait"}), "", false);
    const pid_t host = probe.HostPid();
    ASSERT_GT(host, 0) << probe.Text();
    if (r.kills != Kills::Exec) {
      ASSERT_EQ(::kill(r.kills == Kills::Host ? host : probe.Pid(), SIGKILL), 0);
    }
    const auto until = Clock::now() + kDeadline;
    const int status = probe.Finish(until);
    ASSERT_NE(status, -1) << "the main process still runs: " << probe.Text();
    switch (r.kills) {
      case Kills::Host:
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        EXPECT_NE(
            probe.Text().find("<3>The host part ended (killed by signal 9 (Killed)); the agent stops\n"),
            std::string::npos)
            << probe.Text();
        break;
      case Kills::Network:
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        break;
      case Kills::Exec:
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS) << status << probe.Text();
        EXPECT_EQ(probe.Text().find("exec returned"), std::string::npos) << probe.Text();
        break;
    }
    // The host part was ours to reap, or came to this process when the main
    // process died before it.
    if (r.kills != Kills::Host) {
      EXPECT_NE(waitEnd(host, until), -1) << "the host part outlived the main process";
    }
    EXPECT_FALSE(testing::Alive(host));
  }
}

// The host's own name, when the system's name services know it: libcurl
// resolves it on a thread through getaddrinfo, where it answers "localhost"
// itself.
std::string resolvableName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  addrinfo* found = nullptr;
  if (::getaddrinfo(name, nullptr, nullptr, &found) != 0) return "localhost";
  ::freeaddrinfo(found);
  return name;
}

// The service manager's stop signal goes to both parts: the host part serves
// on until the main process ends, which then takes it along.
TEST_F(SplitTest, TheStopSignalLeavesTheStopToTheMainProcess) {
  Probe probe(args({"ask", "echo", "after-input"}), "", false);
  const pid_t host = probe.HostPid();
  ASSERT_GT(host, 0) << probe.Text();
  for (int sig : {SIGTERM, SIGINT}) ASSERT_EQ(::kill(host, sig), 0);
  probe.CloseInput();  // no byte: the read ends, the request goes
  const int status = probe.Finish();
  EXPECT_TRUE(WIFEXITED(status)) << probe.Text();
  EXPECT_EQ(probe.Value("field"), "host part heard: hello") << probe.Text();
  EXPECT_NE(waitEnd(host, Clock::now() + kDeadline), -1) << "the host part outlived the main process";
}

TEST_F(SplitTest, TheAgentsClientWorksUnderTheFilter) {
  const fs::path cert = dir_ / "tls.pem", key = dir_ / "tls.key";
  const std::string host = resolvableName();
  auto made = testing::RunProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj",
                                   "/CN=" + host, "-addext", "subjectAltName=DNS:" + host, "-days", "1",
                                   "-keyout", key.string(), "-out", cert.string()});
  ASSERT_EQ(made.status, 0) << made.output;
  ::chmod(cert.c_str(), 0644);
  const int port = testing::FreePort();
  Probe server(
      {"s_server", "-accept", std::to_string(port), "-cert", cert.string(), "-key", key.string(), "-www"}, "",
      false, {}, "/usr/bin/openssl");
  ASSERT_TRUE(server.Saw("ACCEPT\n")) << server.Text();
  Probe probe(args({"https", fmt::format("https://{}:{}/", host, port)}), "", true,
              {{"SSL_CERT_FILE", cert.string()}});
  probe.Finish();
  EXPECT_EQ(probe.Value("https"), "200") << probe.Text();
}

}  // namespace
}  // namespace quendril::privsep
