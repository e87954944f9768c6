#include "tests/support/nginx.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "tests/support/e2e.hpp"

namespace quendril::testing {

namespace fs = std::filesystem;

namespace {

std::string findNginx() {
  for (const char* candidate : {"/usr/sbin/nginx", "/usr/bin/nginx"}) {
    if (::access(candidate, X_OK) == 0) return candidate;
  }
  ProgramResult r = RunProgram({"sh", "-c", "command -v nginx"}, 10s);
  return r.status == 0 ? r.output.substr(0, r.output.find('\n')) : "";
}

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

Nginx::Nginx(const fs::path& certificate, const fs::path& key) : nginx_(findNginx()) {
  if (nginx_.empty()) throw std::runtime_error("nginx is not installed: scripts/setup installs nginx-light");
  port_ = FreePort();
  if (port_ == 0) throw std::runtime_error("no free loopback port for nginx");
  const std::string p = dir_.str();
  fs::create_directories(dir_ / "tmp");
  // As root, the workers would drop to a user that cannot read a test's folder.
  std::string conf = std::string(::geteuid() == 0 ? "user root root;\n" : "") + "worker_processes 1;\n" +
                     "pid " + p + "/nginx.pid;\nerror_log " + p + "/error.log;\n" +
                     "events { worker_connections 16; }\nhttp {\n  access_log off;\n";
  for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    conf += "  " + std::string(temp) + "_temp_path " + p + "/tmp/" + temp + ";\n";
  }
  conf += "  server {\n    listen 127.0.0.1:" + std::to_string(port_) + " ssl;\n" + "    ssl_certificate " +
          certificate.string() + ";\n    ssl_certificate_key " + key.string() + ";\n" +
          "    location / { return 200 \"ok\\n\"; }\n  }\n}\n";
  WriteFile(dir_ / "nginx.conf", conf);
  // Daemonized, it returns once it listens.
  ProgramResult started =
      RunProgram({nginx_, "-p", p + "/", "-c", p + "/nginx.conf", "-e", p + "/error.log"});
  if (started.status != 0) throw std::runtime_error("nginx did not start: " + started.output + Log());
  // The daemon writes its pid after the starting process has returned; the
  // destructor needs it to stop the server however soon the test ends.
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (ReadFile(dir_ / "nginx.pid").empty() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(10ms);
  }
  if (ReadFile(dir_ / "nginx.pid").empty()) throw std::runtime_error("nginx wrote no pid file: " + Log());
}

Nginx::~Nginx() {
  const std::string text = ReadFile(dir_ / "nginx.pid");
  if (text.empty()) return;
  // Signalled directly: `nginx -s stop` reads the configuration first, and
  // refuses to stop a server whose files a test left unusable. The master
  // stops its workers before it goes; killing it meanwhile would leave them
  // running. Escalate only if it is still there after a while.
  Terminate(std::stoi(text), 5s);
}

std::string Nginx::Command() const {
  const std::string p = dir_.str();
  return nginx_ + " -p " + quoted(p + "/") + " -c " + quoted(p + "/nginx.conf") + " -e " +
         quoted(p + "/error.log");
}

std::string Nginx::Reload() const { return Command() + " -t -q && " + Command() + " -s reload"; }

std::string Nginx::Log() const { return ReadFile(dir_ / "error.log"); }

std::string ServedCertificate(int port, const std::string& serverName) {
  ProgramResult r =
      RunProgram({"sh", "-c",
                  "openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " -servername " +
                      quoted(serverName) + " </dev/null 2>/dev/null | openssl x509 2>/dev/null"},
                 20s);
  return r.status == 0 ? r.output : "";
}

std::string Fingerprint(const std::string& pem) {
  TempDir dir;
  WriteFile(dir / "cert.pem", pem);
  ProgramResult r = RunProgram(
      {"openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", (dir / "cert.pem").string()});
  return r.status == 0 ? r.output : "";
}

std::string WaitServed(int port, const std::string& want, std::chrono::milliseconds timeout) {
  const std::string wanted = Fingerprint(want);
  if (wanted.empty()) throw std::runtime_error("WaitServed: no certificate to wait for");
  const auto end = std::chrono::steady_clock::now() + timeout;
  std::string got = ServedCertificate(port);
  while (Fingerprint(got) != wanted && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(100ms);
    got = ServedCertificate(port);
  }
  return got;
}

}  // namespace quendril::testing
