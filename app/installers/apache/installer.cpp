#include "app/installers/apache/installer.hpp"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "app/installers/settings.hpp"
#include "app/paths/paths.hpp"
#include "app/utils/file/replace.hpp"

namespace quendril::installers::apache {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

Error wrap(const std::string& prefix, Error cause) {
  std::string message = prefix + cause.Message();
  return Error::Wrap(std::move(message), std::move(cause));
}

// Opens the way open(2) would, with a path that holds a NUL byte refused
// instead of silently cut short.
int openPath(const std::string& path, int flags, mode_t mode = 0) {
  if (!paths::Usable(path)) {
    errno = EINVAL;
    return -1;
  }
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The destination is replaced whole (see file::Replacement), never written in
// place: a copy that fails part-way leaves the old file, and a web server that
// reloads meanwhile never reads half a key.
Result<void> copyFile(const std::string& source, const std::string& destination, mode_t mode) {
  Fd in(openPath(source, O_RDONLY));
  if (in.get() < 0) return Fail(wrap("open source: ", PathError("open", source, errno)));
  auto out = file::Replacement::Begin(destination, mode);
  if (!out) return Fail(wrap("create destination: ", out.error()));
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(wrap("copy file: ", PathError("read", source, errno)));
    if (n == 0) break;
    if (auto w = out->Write(std::string_view(buf, static_cast<size_t>(n))); !w) {
      return Fail(wrap("copy file: ", w.error()));
    }
  }
  if (auto c = out->Commit(); !c) return Fail(wrap("copy file: ", c.error()));
  return {};
}

}  // namespace

Result<void> Install(const config::Installation& installConf, const store::StoreLocation& storeLocation) {
  return Install(installConf, storeLocation, console::Execute);
}

Result<void> Install(const config::Installation& installConf, const store::StoreLocation& storeLocation,
                     const console::Runner& run) {
  const std::string keyPath = Setting(installConf, "key_path");
  if (keyPath.empty()) return Fail(Error("missing key_path in installation config"));

  if (const std::string fullchainPath = Setting(installConf, "fullchain_path"); !fullchainPath.empty()) {
    if (storeLocation.FullChainFile.empty()) return Fail(Error("fullchain is configured but not available"));
    if (auto r = copyFile(storeLocation.FullChainFile, fullchainPath, 0666); !r) {
      return Fail(wrap("install fullchain: ", r.error()));
    }
  } else {
    const std::string certPath = Setting(installConf, "cert_path");
    const std::string chainPath = Setting(installConf, "chain_path");
    if (certPath.empty()) return Fail(Error("missing cert_path in installation config"));
    if (chainPath.empty()) return Fail(Error("missing chain_path in installation config"));
    if (storeLocation.CertFile.empty()) return Fail(Error("certificate is not available"));
    if (storeLocation.ChainFile.empty()) return Fail(Error("chain is not available"));
    if (auto r = copyFile(storeLocation.CertFile, certPath, 0666); !r) {
      return Fail(wrap("install certificate: ", r.error()));
    }
    if (auto r = copyFile(storeLocation.ChainFile, chainPath, 0666); !r) {
      return Fail(wrap("install chain: ", r.error()));
    }
  }

  if (storeLocation.PrivateKeyFile.empty()) return Fail(Error("private key is not available"));
  if (auto r = copyFile(storeLocation.PrivateKeyFile, keyPath, 0600); !r) {
    return Fail(wrap("install private key: ", r.error()));
  }

  const std::string reload = Setting(installConf, "reload");
  if (reload.empty()) return Fail(Error("missing reload command in installation config"));
  if (auto r = run("sh", {"-c", reload}); r.error) {
    return Fail(wrap("apache reload failed: ", *r.error));
  }
  return {};
}

}  // namespace quendril::installers::apache
