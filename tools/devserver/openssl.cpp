/*
 * Drives the openssl program as a child process and builds a small certificate authority on it.
 * LocalCa::Open creates or loads the CA pair in a directory; ServerPair and Issue then write
 * requests and extension files there, have openssl sign them with the CA key, and return paths or
 * parsed text. Those two hold one mutex for their whole run, while RunOpenssl takes no lock
 * itself. Failures pass upward as strings in std::expected, and the wording of one of them decides
 * an HTTP status in the server.
 */
#include "tools/devserver/openssl.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace quendril::devserver {

namespace fs = std::filesystem;

namespace {

std::expected<std::string, std::string> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + path.string());
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The mode counts only when the file is created, and the umask can narrow it; an existing file is
// emptied and keeps its permissions.
std::expected<void, std::string> writeFile(const fs::path& path, const std::string& content, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected("cannot write " + path.string() + ": " + std::strerror(errno));
  size_t done = 0;
  // write may take only part of the content, so the loop goes on from the bytes already done.
  // Empty content skips it and leaves an empty file.
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno before the message is built.
      int err = errno;
      ::close(fd);
      return std::unexpected("cannot write " + path.string() + ": " + std::strerror(err));
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return {};
}

std::expected<void, std::string> makeDir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected("cannot create " + dir.string() + ": " + ec.message());
  return {};
}

// Keeps letters, digits, '-', '.', and a leading "*." so that the name cannot
// carry anything into the extension file but a host name.
bool usableDnsName(const std::string& name) {
  if (name.empty() || name.size() > 253) return false;
  size_t start = name.starts_with("*.") ? 2 : 0;
  // A bare "*." has no host part: start and size are both 2, so it is refused.
  if (start == name.size()) return false;
  for (size_t i = start; i < name.size(); ++i) {
    char c = name[i];
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// "key=value" from openssl's printing of one field.
std::string fieldValue(const std::string& output, const std::string& key) {
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
  }
  return "";
}

}  // namespace

std::expected<std::string, std::string> RunOpenssl(const std::vector<std::string>& args) {
  std::string what = "openssl" + (args.empty() ? std::string() : " " + args[0]);
  int pipefd[2];
  // Close-on-exec keeps the pipe out of other children started at the same time. One that held the
  // write end would delay the end of file the read loop waits for.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return std::unexpected(what + ": pipe: " + std::strerror(errno));

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>("openssl"));
  // These pointers lead into the caller's strings, which stay alive through the spawn. The null
  // added after them ends the list.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The copies made by dup2 do not carry close-on-exec, so descriptors 1 and 2 stay open in the
  // child while both original pipe ends close.
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 2);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  // posix_spawnp returns the error number itself, hence strerror(rc) and not errno. The parent's
  // write end is already closed here, as it must be for the reads below to end.
  if (rc != 0) {
    ::close(pipefd[0]);
    return std::unexpected(what + ": cannot start: " + std::strerror(rc));
  }

  std::string output;
  char buf[4096];
  // The pipe is drained before waitpid. Waiting first could hang both sides, with the child
  // blocked on a full pipe and the parent waiting for its exit.
  for (;;) {
    ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buf, static_cast<size_t>(n));
  }
  ::close(pipefd[0]);

  int status = 0;
  // Retried when a signal interrupts it, so that the child is reaped and status is filled in
  // before it is examined.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return output;
  std::string how = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                      : "signal " + std::to_string(WTERMSIG(status));
  return std::unexpected(what + ": " + how + ": " + output);
}

// cert_ and key_ are built from dir_, not from the moved-from parameter. This relies on dir_ being
// declared first in the class, since members are initialized in declaration order.
LocalCa::LocalCa(fs::path dir) : dir_(std::move(dir)), cert_(dir_ / "ca.pem"), key_(dir_ / "ca.key") {}

std::expected<std::unique_ptr<LocalCa>, std::string> LocalCa::Open(const fs::path& dir) {
  if (auto made = makeDir(dir); !made) return std::unexpected(made.error());
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<LocalCa> ca(new LocalCa(dir));
  // Both files are needed to sign. If either is missing a new pair is made, and certificates
  // signed by the former key do not chain to the new CA.
  if (!fs::exists(ca->cert_) || !fs::exists(ca->key_)) {
    // P-256 keys: made in milliseconds, so tests can start many servers.
    auto made = RunOpenssl(
        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
         ca->key_.string(), "-out", ca->cert_.string(), "-days", "3650", "-subj", "/CN=quendril devserver CA",
         "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    if (!made) return std::unexpected("creating the CA: " + made.error());
    fs::permissions(ca->key_, fs::perms::owner_read | fs::perms::owner_write);
  }
  // Read once and kept, so CertPem can hand out a reference without touching the disk or the
  // mutex.
  auto pem = readFile(ca->cert_);
  if (!pem) return std::unexpected(pem.error());
  ca->certPem_ = *pem;
  return ca;
}

std::expected<std::pair<fs::path, fs::path>, std::string> LocalCa::ServerPair() {
  std::lock_guard lock(mutex_);
  fs::path cert = dir_ / "server.pem";
  fs::path key = dir_ / "server.key";
  // Both must be there, so a run that ended after writing the key but before the certificate
  // starts again from a new key.
  if (fs::exists(cert) && fs::exists(key)) return std::pair{cert, key};

  fs::path csr = dir_ / "server.csr";
  fs::path ext = dir_ / "server.ext";
  auto made = RunOpenssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                          "-keyout", key.string(), "-out", csr.string(), "-subj", "/CN=localhost"});
  if (!made) return std::unexpected("creating the server key: " + made.error());
  fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
  // Clients that connect by address compare it with the IP entries, not with the common name, so
  // both loopback addresses are listed beside localhost.
  auto wrote = writeFile(ext,
                         "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost\n"
                         "basicConstraints=critical,CA:FALSE\n"
                         "keyUsage=critical,digitalSignature,keyEncipherment\n"
                         "extendedKeyUsage=serverAuth\n",
                         0644);
  if (!wrote) return std::unexpected(wrote.error());
  // -CAcreateserial creates ca.srl if it does not exist yet; later signings, here and in Issue,
  // continue from the number stored there.
  auto signed_ = RunOpenssl({"x509", "-req", "-in", csr.string(), "-CA", cert_.string(), "-CAkey",
                             key_.string(), "-CAserial", (dir_ / "ca.srl").string(), "-CAcreateserial",
                             "-days", "825", "-sha256", "-extfile", ext.string(), "-out", cert.string()});
  if (!signed_) return std::unexpected("signing the server certificate: " + signed_.error());
  return std::pair{cert, key};
}

std::expected<Issued, std::string> LocalCa::Issue(const std::string& csrPem, const std::string& dnsName,
                                                  int days) {
  std::lock_guard lock(mutex_);
  fs::path issuedDir = dir_ / "issued";
  if (auto made = makeDir(issuedDir); !made) return std::unexpected(made.error());
  // The counter starts again at 0 with each LocalCa, so the clock reading keeps runs apart and the
  // counter separates requests within one tick: stamp S gives S-1, then S-2.
  auto stamp = std::chrono::system_clock::now().time_since_epoch().count();
  std::string base = std::to_string(stamp) + "-" + std::to_string(++issuedCount_);
  fs::path csr = issuedDir / (base + ".csr");
  fs::path ext = issuedDir / (base + ".ext");
  fs::path cert = issuedDir / (base + ".pem");

  if (auto wrote = writeFile(csr, csrPem, 0644); !wrote) return std::unexpected(wrote.error());
  // A bad signature leaves openssl's exit status at 0; only its words tell.
  auto verified = RunOpenssl({"req", "-in", csr.string(), "-noout", "-verify"});
  // Server::uploadCsr tests for this exact opening to answer 400 instead of 500, so both messages
  // here must keep it.
  if (!verified) return std::unexpected("the CSR does not verify: " + verified.error());
  if (verified->find("verify OK") == std::string::npos) {
    return std::unexpected("the CSR does not verify: " + *verified);
  }

  std::string extensions =
      "basicConstraints=critical,CA:FALSE\n"
      "keyUsage=critical,digitalSignature,keyEncipherment\n"
      "extendedKeyUsage=serverAuth,clientAuth\n";
  // An empty or unusable name is no error: the certificate is issued without a subjectAltName. The
  // name comes from the caller, not from the request.
  if (usableDnsName(dnsName)) extensions += "subjectAltName=DNS:" + dnsName + "\n";
  if (auto wrote = writeFile(ext, extensions, 0644); !wrote) return std::unexpected(wrote.error());

  auto signed_ =
      RunOpenssl({"x509", "-req", "-in", csr.string(), "-CA", cert_.string(), "-CAkey", key_.string(),
                  "-CAserial", (dir_ / "ca.srl").string(), "-CAcreateserial", "-days", std::to_string(days),
                  "-sha256", "-extfile", ext.string(), "-out", cert.string()});
  if (!signed_) return std::unexpected("signing the certificate: " + signed_.error());

  // Asks openssl to print the fields of the finished certificate, one "key=value" line each, which
  // fieldValue picks apart below.
  auto facts = RunOpenssl({"x509", "-in", cert.string(), "-noout", "-serial", "-enddate", "-subject",
                           "-nameopt", "RFC2253", "-dateopt", "iso_8601"});
  if (!facts) return std::unexpected(facts.error());
  auto pem = readFile(cert);
  if (!pem) return std::unexpected(pem.error());
  return Issued{*pem, fieldValue(*facts, "subject"), fieldValue(*facts, "serial"),
                fieldValue(*facts, "notAfter")};
}

}  // namespace quendril::devserver
