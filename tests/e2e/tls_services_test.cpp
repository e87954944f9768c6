// Verification against the real mail, database and web servers of a Linux
// host: Postfix (SMTP STARTTLS), Dovecot (IMAP STARTTLS, POP3 STLS),
// PostgreSQL (SSLRequest) and Apache httpd, each started here on a free
// loopback port with a configuration in the test's folder, and the built
// agent installing into them the target of their recipe in docs/recipes.md.
// scripts/setup installs them; a server that is missing fails the test and
// says so, it is never skipped.

#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/installers/verify/verify.hpp"
#include "tests/support/e2e.hpp"
#include "tests/support/recipes.hpp"

namespace quendril::testing {
namespace {

namespace fs = std::filesystem;
namespace verify = installers::verify;

// The first of `candidates` that is an executable file, or a failure that
// names the package to install.
std::string Required(const std::string& name, const std::vector<std::string>& candidates,
                     const std::string& package) {
  for (const std::string& c : candidates) {
    if (::access(c.c_str(), X_OK) == 0) return c;
  }
  throw std::runtime_error(name + " is not installed: scripts/setup installs " + package);
}

// PostgreSQL's programs live in a folder of their major version: the newest.
std::string PostgresProgram(const std::string& name) {
  std::vector<std::pair<int, std::string>> versions;
  if (fs::is_directory("/usr/lib/postgresql")) {
    for (const auto& version : fs::directory_iterator("/usr/lib/postgresql")) {
      versions.emplace_back(std::atoi(version.path().filename().c_str()),
                            (version.path() / "bin" / name).string());
    }
  }
  std::sort(versions.rbegin(), versions.rend());
  std::vector<std::string> candidates;
  for (const auto& v : versions) candidates.push_back(v.second);
  return Required(name, candidates, "postgresql");
}

bool Accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

void Run(const std::vector<std::string>& argv, const std::string& context = "") {
  const ProgramResult r = RunProgram(argv, 120s);
  if (r.status != 0) {
    std::string line;
    for (const auto& a : argv) line += a + " ";
    throw std::runtime_error(line + "failed: " + r.output + context);
  }
}

// A server daemon started by a test, and what stops it however the test ends:
// its stop command, then, if its master is still there after a while, SIGKILL.
class Daemon {
 public:
  virtual ~Daemon() = default;
  // Where verify asks, as written in a target's settings.
  virtual std::string At() const = 0;
  // The command that makes the server read its certificate files again.
  virtual std::string Reload() const = 0;
  // The server's own configuration test, where its recipe runs one.
  virtual std::string Test() const { return ""; }
  virtual std::string Log() const = 0;
  // The files the agent is to install into: those it serves from, unless the
  // server is told to take others, which no one made yet, at its next reload.
  virtual std::pair<fs::path, fs::path> Destination() { return {cert, key}; }
  // The files it serves from.
  fs::path cert, key;

 protected:
  // Waits until `port` takes connections; the log in the failure otherwise.
  void awaitPort(int port) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!Accepts(port)) {
      if (std::chrono::steady_clock::now() > until) {
        throw std::runtime_error("nothing listens on port " + std::to_string(port) + ": " + Log());
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  void stop(const std::vector<std::string>& command, const fs::path& pidFile) {
    const std::string text = ReadFile(pidFile);
    RunProgram(command, 30s);
    if (text.empty()) return;
    const pid_t pid = std::stoi(text);
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (Alive(pid) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    if (Alive(pid)) ::kill(pid, SIGKILL);
  }
};

// The test's folder, open to the servers' own users (they drop to them).
void OpenUp(const TempDir& dir) { fs::permissions(dir.path(), fs::perms(0755)); }

// Dovecot with IMAP and POP3 on ports of their own, STARTTLS offered or not.
class Dovecot : public Daemon {
 public:
  Dovecot(const fs::path& cert, const fs::path& key, bool tls)
      : program_(Required("dovecot", {"/usr/sbin/dovecot"}, "dovecot-imapd and dovecot-pop3d")),
        doveadm_(Required("doveadm", {"/usr/bin/doveadm"}, "dovecot-imapd and dovecot-pop3d")),
        imap_(FreePort()),
        pop3_(FreePort()) {
    this->cert = cert;
    this->key = key;
    OpenUp(dir_);
    const std::string d = dir_.str();
    WriteFile(dir_ / "dovecot.conf",
              "base_dir = " + d + "/run\nstate_dir = " + d + "/state\nlog_path = " + d +
                  "/dovecot.log\nprotocols = imap pop3\nlisten = 127.0.0.1\nssl = " + (tls ? "yes" : "no") +
                  "\nssl_cert = <" + cert.string() + "\nssl_key = <" + key.string() +
                  "\npassdb {\n  driver = static\n  args = password=unused\n}\n"
                  "userdb {\n  driver = static\n  args = uid=nobody gid=nogroup home=" +
                  d +
                  "/home\n}\n"
                  "service imap-login {\n  inet_listener imap {\n    port = " +
                  std::to_string(imap_) +
                  "\n  }\n  inet_listener imaps {\n    port = 0\n  }\n}\n"
                  "service pop3-login {\n  inet_listener pop3 {\n    port = " +
                  std::to_string(pop3_) + "\n  }\n  inet_listener pop3s {\n    port = 0\n  }\n}\n");
    Run({program_, "-c", conf()}, Log());
    started_ = true;
    awaitPort(imap_);
    awaitPort(pop3_);
  }
  ~Dovecot() override {
    if (started_) stop({doveadm_, "-c", conf(), "stop"}, dir_ / "run/master.pid");
  }
  std::string At() const override { return Imap(); }
  std::string Imap() const { return "imap://127.0.0.1:" + std::to_string(imap_); }
  std::string Pop3() const { return "pop3://127.0.0.1:" + std::to_string(pop3_); }
  std::string Reload() const override { return doveadm_ + " -c " + conf() + " reload"; }
  std::string Log() const override { return ReadFile(dir_ / "dovecot.log"); }

 private:
  std::string conf() const { return (dir_ / "dovecot.conf").string(); }
  TempDir dir_;
  std::string program_, doveadm_;
  int imap_, pop3_;
  bool started_ = false;
};

// Postfix's smtpd alone, from a configuration folder of its own, STARTTLS
// offered or not.
class Postfix : public Daemon {
 public:
  Postfix(const fs::path& cert, const fs::path& key, bool tls)
      : program_(Required("postfix", {"/usr/sbin/postfix"}, "postfix")), port_(FreePort()) {
    this->cert = cert;
    this->key = key;
    OpenUp(dir_);
    const std::string d = dir_.str();
    fs::create_directories(dir_ / "queue");
    fs::create_directories(dir_ / "data");
    const passwd* owner = ::getpwnam("postfix");
    if (owner == nullptr) throw std::runtime_error("no postfix user: scripts/setup installs postfix");
    if (::chown((dir_ / "data").c_str(), owner->pw_uid, owner->pw_gid) != 0) {
      throw std::runtime_error("chown " + d + "/data failed");
    }
    WriteFile(
        dir_ / "main.cf",
        "compatibility_level = 3.6\nqueue_directory = " + d + "/queue\ndata_directory = " + d +
            "/data\nmyhostname = mail.quendril.test\nmydestination =\n"
            "alias_maps =\nalias_database =\nlocal_recipient_maps =\n"
            "inet_interfaces = 127.0.0.1\ninet_protocols = ipv4\n"
            "maillog_file_prefixes = " +
            d + "\nmaillog_file = " + d + "/maillog\nsmtpd_tls_security_level = " + (tls ? "may" : "none") +
            "\nsmtpd_tls_cert_file = " + cert.string() + "\nsmtpd_tls_key_file = " + key.string() + "\n");
    // No chroot: the services run from the queue folder as it is.
    WriteFile(dir_ / "master.cf", "127.0.0.1:" + std::to_string(port_) +
                                      " inet n - n - - smtpd\n"
                                      "tlsmgr unix - - n 1000? 1 tlsmgr\n"
                                      "anvil unix - - n - 1 anvil\n"
                                      "proxymap unix - - n - - proxymap\n"
                                      "rewrite unix - - n - - trivial-rewrite\n"
                                      "cleanup unix n - n - 0 cleanup\n"
                                      "postlog unix-dgram n - n - 1 postlogd\n");
    Run({program_, "-c", d, "start"}, Log());
    started_ = true;
    awaitPort(port_);
  }
  ~Postfix() override {
    if (started_) stop({program_, "-c", dir_.str(), "stop"}, dir_ / "queue/pid/master.pid");
  }
  std::string At() const override { return "smtp://127.0.0.1:" + std::to_string(port_); }
  std::string Test() const override { return program_ + " -c " + dir_.str() + " check"; }
  std::string Reload() const override { return program_ + " -c " + dir_.str() + " reload"; }
  std::string Log() const override { return ReadFile(dir_ / "maillog"); }

 private:
  TempDir dir_;
  std::string program_;
  int port_;
  bool started_ = false;
};

// A PostgreSQL cluster made for the test, run as the postgres user (the
// server refuses root), TLS on or off. The server reads a key only when it is
// its user's (0600) or root's and readable by its group (0640 at most): its
// files are copied into a folder of root's, the key root:postgres 0640, as a
// host keeps them where the agent may replace them.
class Postgres : public Daemon {
 public:
  Postgres(const fs::path& cert, const fs::path& key, bool tls)
      : pgctl_(PostgresProgram("pg_ctl")), port_(FreePort()) {
    const std::string initdb = PostgresProgram("initdb");
    OpenUp(dir_);
    const passwd* owner = ::getpwnam("postgres");
    if (owner == nullptr) throw std::runtime_error("no postgres user: scripts/setup installs postgresql");
    this->cert = dir_ / "tls/cert.pem";
    this->key = dir_ / "tls/key.pem";
    WriteFile(this->cert, ReadFile(cert), 0644);
    WriteFile(this->key, ReadFile(key), 0640);
    const fs::path home = dir_ / "pg";
    fs::create_directories(home);
    if (::chown(this->key.c_str(), 0, owner->pw_gid) != 0 ||
        ::chown(home.c_str(), owner->pw_uid, owner->pw_gid) != 0) {
      throw std::runtime_error("chown in " + dir_.str() + " failed");
    }
    data_ = (home / "data").string();
    Run({"runuser", "-u", "postgres", "--", initdb, "-D", data_, "-A", "trust"});
    const std::string conf = ReadFile(home / "data/postgresql.conf");
    WriteFile(home / "data/postgresql.conf",
              conf + "\nlisten_addresses = '127.0.0.1'\nport = " + std::to_string(port_) +
                  "\nunix_socket_directories = ''\nssl = " + (tls ? "on" : "off") + "\nssl_cert_file = '" +
                  this->cert.string() + "'\nssl_key_file = '" + this->key.string() + "'\n",
              0600);
    if (::chown((home / "data/postgresql.conf").c_str(), owner->pw_uid, owner->pw_gid) != 0) {
      throw std::runtime_error("chown postgresql.conf");
    }
    Run({"runuser", "-u", "postgres", "--", pgctl_, "-D", data_, "-l", data_ + "/server.log", "-w", "start"},
        Log());
    started_ = true;
    awaitPort(port_);
  }
  ~Postgres() override {
    if (started_) {
      stop({"runuser", "-u", "postgres", "--", pgctl_, "-D", data_, "-m", "immediate", "-w", "stop"},
           data_ + "/postmaster.pid");
    }
  }
  std::string At() const override { return "postgres://127.0.0.1:" + std::to_string(port_); }
  // A first installation: the configuration names files that do not exist
  // yet (later lines win), which the agent creates and the reload brings in.
  std::pair<fs::path, fs::path> Destination() override {
    const fs::path cert = dir_ / "tls/db.fullchain.pem", key = dir_ / "tls/db.key";
    std::ofstream conf(data_ + "/postgresql.conf", std::ios::app);
    conf << "ssl_cert_file = '" << cert.string() << "'\nssl_key_file = '" << key.string() << "'\n";
    if (!conf.flush()) throw std::runtime_error("cannot append to postgresql.conf");
    return {cert, key};
  }
  std::string Reload() const override {
    return "runuser -u postgres -- " + pgctl_ + " -D " + data_ + " reload";
  }
  std::string Log() const override { return ReadFile(data_ + "/server.log"); }

 private:
  TempDir dir_;
  std::string pgctl_;
  int port_;
  std::string data_;
  bool started_ = false;
};

// Apache httpd from a folder of its own (its ServerRoot, modules, pid file,
// log and runtime files there), one virtual host on a loopback port, TLS on or
// off. Its parent reads the files as root; its children run as www-data.
class Httpd : public Daemon {
 public:
  Httpd(const fs::path& cert, const fs::path& key, bool tls)
      : program_(Required("apache2", {"/usr/sbin/apache2"}, "apache2")), port_(FreePort()) {
    this->cert = cert;
    this->key = key;
    OpenUp(dir_);
    const std::string d = dir_.str(), modules = "/usr/lib/apache2/modules/";
    fs::create_directories(dir_ / "run");
    fs::create_directories(dir_ / "www");
    std::string conf = "ServerRoot " + d + "\nServerName localhost\nPidFile " + d + "/httpd.pid\nErrorLog " +
                       d + "/error.log\nLogLevel warn\nDefaultRuntimeDir " + d + "/run\nDocumentRoot " + d +
                       "/www\nLoadModule mpm_event_module " + modules + "mod_mpm_event.so\n" +
                       "LoadModule authz_core_module " + modules + "mod_authz_core.so\n" +
                       "LoadModule ssl_module " + modules + "mod_ssl.so\n";
    if (::geteuid() == 0) conf += "User www-data\nGroup www-data\n";
    conf += "Listen 127.0.0.1:" + std::to_string(port_) +
            "\n<VirtualHost 127.0.0.1:" + std::to_string(port_) + ">\n  SSLEngine " + (tls ? "on" : "off") +
            "\n  SSLCertificateFile " + cert.string() + "\n  SSLCertificateKeyFile " + key.string() +
            "\n</VirtualHost>\n";
    WriteFile(dir_ / "httpd.conf", conf);
    Run({program_, "-d", d, "-f", this->conf(), "-k", "start"}, Log());
    started_ = true;
    awaitPort(port_);
  }
  ~Httpd() override {
    if (started_) stop({program_, "-d", dir_.str(), "-f", conf(), "-k", "stop"}, dir_ / "httpd.pid");
  }
  std::string At() const override { return "127.0.0.1:" + std::to_string(port_); }
  std::string Test() const override { return program_ + " -t -d " + dir_.str() + " -f " + conf(); }
  std::string Reload() const override { return program_ + " -k graceful -d " + dir_.str() + " -f " + conf(); }
  std::string Log() const override { return ReadFile(dir_ / "error.log"); }

 private:
  std::string conf() const { return (dir_ / "httpd.conf").string(); }
  TempDir dir_;
  std::string program_;
  int port_;
  bool started_ = false;
};

const verify::Pace kPatient{30s, 100ms};
const verify::Pace kBrief{1s, 200ms};

Result<void> Presents(const std::string& at, const std::string& certificatePem, const verify::Pace& pace) {
  auto endpoint = verify::ParseEndpoint(at);
  if (!endpoint) return Fail(Error("bad address " + at + ": " + endpoint.error().Message()));
  return verify::Presents(*endpoint, certificatePem, pace);
}

struct Scene {
  TempDir dir;
  PemPair a = SelfSignedPem("a.mail.quendril.test");
  PemPair b = SelfSignedPem("b.mail.quendril.test");
  Scene() {
    OpenUp(dir);
    WriteFile(dir / "a/cert.pem", a.cert);
    WriteFile(dir / "a/key.pem", a.key, 0600);
  }
  fs::path Cert() const { return dir / "a/cert.pem"; }
  fs::path Key() const { return dir / "a/key.pem"; }
};

struct Service {
  const char* name;
  std::function<std::unique_ptr<Daemon>(const fs::path&, const fs::path&, bool)> start;
  std::function<std::string(const Daemon&)> at;
  std::string refusal;  // how the message ends when the server does not upgrade
  const char* recipe;   // its heading in docs/recipes.md
};

void PrintTo(const Service& s, std::ostream* os) { *os << s.name; }

class TlsServicesTest : public ::testing::TestWithParam<Service> {};

// A server that serves A: verified with A, not with B (the message names what
// it served); the same server without STARTTLS: refused, with its answer.
TEST_P(TlsServicesTest, ServesOnlyItsCertificateAndRefusesWithoutTLS) {
  const Service& c = GetParam();
  Scene scene;
  {
    auto server = c.start(scene.Cert(), scene.Key(), true);
    const std::string at = c.at(*server);
    auto served = Presents(at, scene.a.cert, kPatient);
    EXPECT_TRUE(served) << served.error().Message() << "\n" << server->Log();
    auto other = Presents(at, scene.b.cert, kBrief);
    ASSERT_FALSE(other);
    const std::string message = other.error().Message();
    EXPECT_TRUE(message.starts_with("verify " + at + ": served CN=a.mail.quendril.test (SHA-256 "))
        << message;
    EXPECT_TRUE(message.ends_with("), not the installed certificate")) << message;
  }
  auto plain = c.start(scene.Cert(), scene.Key(), false);
  const std::string at = c.at(*plain);
  auto refused = Presents(at, scene.a.cert, kBrief);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "verify " + at + ": " + c.refusal) << plain->Log();
}

std::string OwnAddress(const Daemon& d) { return d.At(); }

const Service kServices[] = {
    Service{"Postfix", [](auto c, auto k, bool tls) { return std::make_unique<Postfix>(c, k, tls); },
            OwnAddress, R"(STARTTLS: the server answered "502 5.5.1 Error: command not implemented")",
            "Postfix"},
    Service{"DovecotIMAP", [](auto c, auto k, bool tls) { return std::make_unique<Dovecot>(c, k, tls); },
            [](const Daemon& d) { return static_cast<const Dovecot&>(d).Imap(); },
            R"(STARTTLS: the server answered "a1 BAD TLS support isn't enabled.")", "Dovecot"},
    Service{"DovecotPOP3", [](auto c, auto k, bool tls) { return std::make_unique<Dovecot>(c, k, tls); },
            [](const Daemon& d) { return static_cast<const Dovecot&>(d).Pop3(); },
            R"(STLS: the server answered "-ERR TLS support isn't enabled.")", "Dovecot"},
    Service{"PostgreSQL", [](auto c, auto k, bool tls) { return std::make_unique<Postgres>(c, k, tls); },
            OwnAddress, R"(SSLRequest: the server answered "N")", "PostgreSQL"}};

// A web server speaks TLS at once: nothing to refuse before the handshake.
const Service kApache{"ApacheHttpd",
                      [](auto c, auto k, bool tls) { return std::make_unique<Httpd>(c, k, tls); }, OwnAddress,
                      "", "Apache httpd"};

INSTANTIATE_TEST_SUITE_P(Servers, TlsServicesTest, ::testing::ValuesIn(kServices),
                         [](const ::testing::TestParamInfo<Service>& info) {
                           return std::string(info.param.name);
                         });

// The report body as sent, with every duration replaced by N.
std::string Report(DevServer& server, int64_t taskId) {
  auto reports = server.Requests("/task/" + std::to_string(taskId) + "/report");
  if (reports.size() != 1) return "<" + std::to_string(reports.size()) + " reports>";
  return std::regex_replace(std::string(reports[0]["body"]), std::regex(R"("duration_ms":\d+)"),
                            R"("duration_ms":N)");
}

class TlsServicesAgentTest : public ::testing::TestWithParam<Service> {};

// The built agent installs B from the management server with the target of
// the service's recipe, its paths and commands this server's, into the files
// the server is to serve (those it serves A from; for PostgreSQL, new files
// that the recipe gives to the server's user), runs the server's own
// configuration test and reload and asks it over its protocol.
TEST_P(TlsServicesAgentTest, InstallsReloadsAndVerifies) {
  const Service& c = GetParam();
  Scene scene;
  auto service = c.start(scene.Cert(), scene.Key(), true);
  const std::string at = c.at(*service);
  ASSERT_TRUE(Presents(at, scene.a.cert, kPatient)) << service->Log();
  const auto [cert, key] = service->Destination();
  std::map<std::string, std::string> host = {{"fullchain_path", cert.string()},
                                             {"key_path", key.string()},
                                             {"reload", service->Reload()},
                                             {"verify", at}};
  if (!service->Test().empty()) host["test"] = service->Test();
  const config::Installation target = ForHost(Recipe(c.recipe), host);

  DevServer server;
  server.PutCertificate({{"id", 8},
                         {"common_name", "b.mail.quendril.test"},
                         {"files",
                          {{"cert", scene.b.cert},
                           {"chain", scene.b.cert},
                           {"fullchain", scene.b.cert},
                           {"privkey", scene.b.key}}}});
  const int64_t task = server.AddTask(8, "CERT_INSTALL");

  Agent agent;
  agent.WriteEnv("API_URL=" + server.BaseUrl() + "\nAPI_TOKEN=agent-token\n");
  agent.WriteCertificatesYaml(CertificatesYaml(8, {target}));
  agent.Start();
  ASSERT_TRUE(server.WaitForRequests("/task/[0-9]+/report", 1, 120s)) << agent.Stdout() << agent.Stderr();
  agent.Signal(SIGTERM);
  ASSERT_EQ(agent.Wait(10s), 0);

  EXPECT_EQ(Report(server, task),
            R"({"status":"completed","report":{"summary":{"total":1,"success":1,"failed":0,"duration_ms":N},)"
            R"("installations_results":[{"id":")" +
                target.ID + R"(","type":")" + target.Type + R"(","duration_ms":N,"message":""}]}})")
      << agent.Stdout() << service->Log();
  EXPECT_EQ(ReadFile(cert), scene.b.cert);
  EXPECT_EQ(ReadFile(key), scene.b.key);
  // The owner, group and key mode that the recipe gives the key.
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0) << key;
  const auto& settings = target.Config;
  if (settings.contains("owner")) {
    const passwd* owner = ::getpwnam(settings.at("owner").c_str());
    ASSERT_NE(owner, nullptr) << settings.at("owner");
    EXPECT_EQ(st.st_uid, owner->pw_uid);
  }
  if (settings.contains("group")) {
    const group* g = ::getgrnam(settings.at("group").c_str());
    ASSERT_NE(g, nullptr) << settings.at("group");
    EXPECT_EQ(st.st_gid, g->gr_gid);
  }
  const unsigned keyMode =
      settings.contains("key_mode") ? std::stoul(settings.at("key_mode"), nullptr, 8) : 0600;
  EXPECT_EQ(st.st_mode & 07777u, keyMode);
  auto now = Presents(at, scene.b.cert, kPatient);
  EXPECT_TRUE(now) << now.error().Message() << "\n" << service->Log();
}

INSTANTIATE_TEST_SUITE_P(Servers, TlsServicesAgentTest,
                         ::testing::Values(kServices[0], kServices[1], kServices[3], kApache),
                         [](const ::testing::TestParamInfo<Service>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace quendril::testing
