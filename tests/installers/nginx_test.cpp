// The installer against a real web server: nginx on a loopback port, with its
// own prefix, configuration and pid file, reloaded by the installer's command.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "app/installers/apache/installer.hpp"
#include "app/utils/console/console.hpp"
#include "tests/support/support.hpp"

namespace quendril::installers::apache {
namespace {

using namespace std::chrono_literals;

std::string FindNginx() {
  for (const char* candidate : {"/usr/sbin/nginx", "/usr/bin/nginx"}) {
    if (::access(candidate, X_OK) == 0) return candidate;
  }
  auto r = console::ExecuteWithTimeout(10s, "sh", {"-c", "command -v nginx"});
  return r.error ? "" : r.output.substr(0, r.output.find('\n'));
}

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// Runs a shell line that must succeed and hands back its output.
std::string Sh(const std::string& line) {
  auto r = console::ExecuteWithTimeout(60s, "sh", {"-c", line});
  EXPECT_FALSE(r.error) << line << ": " << r.error->Message() << "\n" << r.output;
  return r.output;
}

// A self-signed certificate and its key, quick to make.
void MakeCertificate(const std::filesystem::path& cert, const std::filesystem::path& key,
                     const std::string& cn) {
  Sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj '/CN=" + cn +
     "' -keyout '" + key.string() + "' -out '" + cert.string() + "'");
}

std::string Fingerprint(const std::filesystem::path& cert) {
  return Sh("openssl x509 -noout -fingerprint -sha256 -in '" + cert.string() + "'");
}

// The fingerprint of the certificate the server presents, empty while it does not answer.
std::string Served(int port) {
  auto r = console::ExecuteWithTimeout(
      20s, "sh",
      {"-c", "openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                 " -servername localhost </dev/null 2>/dev/null | openssl x509 -noout -fingerprint -sha256"});
  return r.error ? "" : r.output;
}

// Polls briefly: a reload hands connections to new workers a moment after the signal.
std::string WaitServed(int port, const std::string& want) {
  std::string got;
  for (int i = 0; i < 100 && (got = Served(port)) != want; ++i) std::this_thread::sleep_for(100ms);
  return got;
}

// Alive and not a zombie (an orphan's zombie may never be reaped here).
bool Running(pid_t pid) {
  const std::string stat = testing::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Stops the server however the test ends.
class NginxGuard {
 public:
  NginxGuard(std::string stop, std::filesystem::path pidFile)
      : stop_(std::move(stop)), pidFile_(std::move(pidFile)) {}
  ~NginxGuard() {
    const std::string text = testing::ReadFile(pidFile_);
    console::ExecuteWithTimeout(10s, "sh", {"-c", stop_});
    if (text.empty()) return;
    // The master stops its workers before it goes; killing it meanwhile would
    // leave them running. Escalate only if it is still there after a while.
    const pid_t pid = std::stoi(text);
    for (int i = 0; i < 100 && Running(pid); ++i) std::this_thread::sleep_for(50ms);
    if (Running(pid)) ::kill(pid, SIGKILL);
  }
  NginxGuard(const NginxGuard&) = delete;
  NginxGuard& operator=(const NginxGuard&) = delete;

 private:
  std::string stop_;
  std::filesystem::path pidFile_;
};

TEST(ApacheNginxTest, ReloadedServerPresentsTheNewCertificate) {
  const std::string nginx = FindNginx();
  ASSERT_FALSE(nginx.empty()) << "nginx is not installed: scripts/setup installs the nginx-light package";

  testing::TempDir dir;
  const auto prefix = dir.path();
  std::filesystem::create_directories(prefix / "live");
  std::filesystem::create_directories(prefix / "store");
  std::filesystem::create_directories(prefix / "tmp");
  MakeCertificate(prefix / "live/fullchain.pem", prefix / "live/privkey.pem", "old.quendril.test");
  MakeCertificate(prefix / "store/fullchain.pem", prefix / "store/key.key", "new.quendril.test");

  const int port = FreePort();
  ASSERT_NE(port, 0);
  const std::string p = prefix.string();
  testing::WriteFile(prefix / "nginx.conf", std::string(::geteuid() == 0 ? "user root root;\n" : "") +
                                                "worker_processes 1;\n"
                                                "pid " +
                                                p +
                                                "/nginx.pid;\n"
                                                "error_log " +
                                                p +
                                                "/error.log;\n"
                                                "events { worker_connections 16; }\n"
                                                "http {\n"
                                                "  access_log off;\n"
                                                "  client_body_temp_path " +
                                                p +
                                                "/tmp/body;\n"
                                                "  proxy_temp_path " +
                                                p +
                                                "/tmp/proxy;\n"
                                                "  fastcgi_temp_path " +
                                                p +
                                                "/tmp/fastcgi;\n"
                                                "  uwsgi_temp_path " +
                                                p +
                                                "/tmp/uwsgi;\n"
                                                "  scgi_temp_path " +
                                                p +
                                                "/tmp/scgi;\n"
                                                "  server {\n"
                                                "    listen 127.0.0.1:" +
                                                std::to_string(port) +
                                                " ssl;\n"
                                                "    ssl_certificate " +
                                                p +
                                                "/live/fullchain.pem;\n"
                                                "    ssl_certificate_key " +
                                                p +
                                                "/live/privkey.pem;\n"
                                                "    location / { return 200 \"ok\\n\"; }\n"
                                                "  }\n"
                                                "}\n");
  const std::string base = nginx + " -p " + p + "/ -c " + p + "/nginx.conf -e " + p + "/error.log";
  NginxGuard guard(base + " -s stop", prefix / "nginx.pid");
  Sh(base);  // starts as a daemon; returns once it listens

  const std::string oldPrint = Fingerprint(prefix / "live/fullchain.pem");
  const std::string newPrint = Fingerprint(prefix / "store/fullchain.pem");
  ASSERT_NE(oldPrint, newPrint);
  ASSERT_EQ(WaitServed(port, oldPrint), oldPrint) << testing::ReadFile(prefix / "error.log");

  store::StoreLocation location;
  location.FullChainFile = p + "/store/fullchain.pem";
  location.PrivateKeyFile = p + "/store/key.key";
  config::Installation conf{"nginx-1", "apache", {}};
  conf.Config["fullchain_path"] = p + "/live/fullchain.pem";
  conf.Config["key_path"] = p + "/live/privkey.pem";
  conf.Config["reload"] = base + " -t -q && " + base + " -s reload";

  auto r = Install(conf, location);
  ASSERT_TRUE(r) << r.error().Message();

  EXPECT_EQ(WaitServed(port, newPrint), newPrint) << testing::ReadFile(prefix / "error.log");
}

}  // namespace
}  // namespace quendril::installers::apache
