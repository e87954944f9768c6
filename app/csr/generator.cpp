#include "app/csr/generator.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "app/paths/paths.hpp"
#include "app/store/disk.hpp"
#include "app/store/names.hpp"
#include "app/utils/print/print.hpp"
#include "app/utils/process/process.hpp"

namespace quendril::csr {
namespace {

void printLine(const std::string& text) {
  const std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

Result<void> openssl(const std::vector<std::string>& args) {
  process::Outcome run =
      process::Run("openssl", args, {.output = process::Options::Output::Discard, .timeout = std::nullopt});
  if (run.error) return Fail(*run.error);
  return {};
}

Result<std::string> readWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  std::string text;
  char chunk[8192];
  while (true) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      text.append(chunk, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      int err = errno;
      ::close(fd);
      return Fail(PathError("read", path, err));
    }
  }
  ::close(fd);
  return text;
}

}  // namespace

std::string buildSubject(const std::string& domain) {
  // openssl ends a field at an unescaped "/", starts another attribute of the
  // same field at an unescaped "+" and reads "\x" as x, so only these three
  // need escaping for each value to stay one field, whatever it holds.
  auto field = [](std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
      if (c == '/' || c == '+' || c == '\\') out += '\\';
      out += c;
    }
    return out;
  };
  return fmt::format("/CN={}/O={}/C={}/ST={}/L={}", field(domain), field(env("ORG")), field(env("COUNTRY")),
                     field(env("STATE")), field(env("LOCALITY")));
}

Result<std::string> Generate(int64_t id, const std::string& domain) {
  const std::string dirName = store::DirName(domain, id);
  // Cut short at the NUL, the name could point at another certificate's files.
  if (!paths::Usable(dirName)) return Fail(Error("invalid common name: it holds a NUL byte"));
  const std::string privateDir = paths::PrivateKey(dirName);
  const std::string csrDir = paths::CSR(dirName);

  static_cast<void>(store::MakeDirs(privateDir));
  static_cast<void>(store::MakeDirs(csrDir));
  store::Rotate(privateDir, "new", "new/key.key");
  store::Rotate(csrDir, "new", "new/csr.csr");
  if (auto made = store::MakeDirs(paths::Join({privateDir, "new"})); !made) return Fail(made.error());
  if (auto made = store::MakeDirs(paths::Join({csrDir, "new"})); !made) return Fail(made.error());

  const std::string keyPath = paths::Join({privateDir, "new", "key.key"});
  const std::string csrPath = paths::Join({csrDir, "new", "csr.csr"});

  printLine("Generating private key: " + Escaped(domain));
  if (auto run = openssl({"genrsa", "-out", keyPath, "2048"}); !run) return Fail(run.error());

  printLine("Generating CSR: " + Escaped(domain));
  const std::string subject = buildSubject(domain);
  if (auto run = openssl({"req", "-new", "-key", keyPath, "-out", csrPath, "-subj", subject}); !run) {
    return Fail(run.error());
  }

  auto text = readWhole(csrPath);
  if (!text) return Fail(text.error());
  printLine("Done");
  return *text;
}

}  // namespace quendril::csr
