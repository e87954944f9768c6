#include "app/installers/apache/installer.hpp"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "app/installers/aftercare.hpp"
#include "app/installers/settings.hpp"
#include "app/utils/fd/fd.hpp"
#include "app/utils/file/file.hpp"
#include "app/utils/file/replace.hpp"

namespace quendril::installers::apache {
namespace {

Error wrap(const std::string& prefix, Error cause) {
  std::string message = prefix + cause.Message();
  return Error::Wrap(std::move(message), std::move(cause));
}

// Opens the way open(2) would, with a path that holds a NUL byte refused
// instead of silently cut short.
int openPath(const std::string& path, int flags, mode_t mode = 0) {
  if (!PathUsable(path)) {
    errno = EINVAL;
    return -1;
  }
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// One destination of the set, with the words its failures are reported under.
struct Placing {
  std::string source, destination, words;
  mode_t mode;
};

// The new file for one destination, written and flushed beside it (see
// file::Replacement); nothing is renamed yet.
Result<file::Replacement> prepare(const Placing& p) {
  auto fail = [&](const std::string& step, Error e) { return Fail(wrap(p.words, wrap(step, std::move(e)))); };
  Fd in(openPath(p.source, O_RDONLY));
  if (in.Get() < 0) return fail("open source: ", PathError("open", p.source, errno));
  auto out = file::Replacement::Begin(p.destination, p.mode);
  if (!out) return fail("create destination: ", out.error());
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("copy file: ", PathError("read", p.source, errno));
    if (n == 0) break;
    if (auto w = out->Write(std::string_view(buf, static_cast<size_t>(n))); !w)
      return fail("copy file: ", w.error());
  }
  if (auto f = out->Flush(); !f) return fail("copy file: ", f.error());
  return std::move(*out);
}

}  // namespace

Result<void> Install(const config::Installation& installConf, const store::StoreLocation& storeLocation) {
  return Install(installConf, storeLocation, console::ExecuteUnread);
}

Result<void> Install(const config::Installation& installConf, const store::StoreLocation& storeLocation,
                     const console::Runner& run) {
  return Install(installConf, storeLocation, run, verify::Pace{});
}

Result<void> Install(const config::Installation& installConf, const store::StoreLocation& storeLocation,
                     const console::Runner& run, const verify::Pace& pace) {
  const std::string keyPath = Setting(installConf, "key_path");
  if (keyPath.empty()) return Fail(Error("missing key_path in installation config"));

  std::vector<Placing> set;
  if (const std::string fullchainPath = Setting(installConf, "fullchain_path"); !fullchainPath.empty()) {
    if (storeLocation.FullChainFile.empty()) return Fail(Error("fullchain is configured but not available"));
    set.push_back({storeLocation.FullChainFile, fullchainPath, "install fullchain: ", 0666});
  } else {
    const std::string certPath = Setting(installConf, "cert_path");
    const std::string chainPath = Setting(installConf, "chain_path");
    if (certPath.empty()) return Fail(Error("missing cert_path in installation config"));
    if (chainPath.empty()) return Fail(Error("missing chain_path in installation config"));
    if (storeLocation.CertFile.empty()) return Fail(Error("certificate is not available"));
    if (storeLocation.ChainFile.empty()) return Fail(Error("chain is not available"));
    set.push_back({storeLocation.CertFile, certPath, "install certificate: ", 0666});
    set.push_back({storeLocation.ChainFile, chainPath, "install chain: ", 0666});
  }
  if (storeLocation.PrivateKeyFile.empty()) return Fail(Error("private key is not available"));
  set.push_back({storeLocation.PrivateKeyFile, keyPath, "install private key: ", 0600});

  auto care = AftercareOf(installConf);
  if (!care) return Fail(care.error());
  std::string certificate;
  if (care->verify) {
    auto text = ReadWholeFile(set.front().source);
    if (!text) return Fail(wrap("read certificate: ", text.error()));
    certificate = std::move(*text);
  }

  // The files change as a set: every new file is written and flushed before
  // the first rename, so that a failure (a full disk, an unreadable key) leaves
  // the certificate and its key as they were, never a new certificate beside
  // the old key, which the next restart of the server would refuse.
  std::vector<file::Replacement> prepared;
  for (const Placing& p : set) {
    auto r = prepare(p);
    if (!r) return Fail(r.error());
    prepared.push_back(std::move(*r));
  }
  for (size_t i = 0; i < prepared.size(); ++i) {
    if (auto c = prepared[i].Commit(); !c) {
      for (size_t j = i; j-- > 0;) static_cast<void>(prepared[j].Restore());
      return Fail(wrap(set[i].words, wrap("copy file: ", c.error())));
    }
  }
  const std::string reload = Setting(installConf, "reload");
  if (reload.empty()) return Fail(Error("missing reload command in installation config"));
  return Reload("apache", reload, *care, prepared, certificate, run, pace);
}

}  // namespace quendril::installers::apache
