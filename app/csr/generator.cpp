#include "app/csr/generator.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "app/config/certificates.hpp"
#include "app/config/settings.hpp"
#include "app/paths/paths.hpp"
#include "app/pki/pki.hpp"
#include "app/store/datafile.hpp"
#include "app/store/disk.hpp"
#include "app/store/layout.hpp"
#include "app/store/names.hpp"
#include "app/store/store.hpp"
#include "app/utils/file/file.hpp"
#include "app/utils/print/print.hpp"
#include "app/utils/process/process.hpp"

namespace quendril::csr {
namespace {

void printLine(const std::string& text) { Print(text + "\n"); }

// The most of what openssl said that a failed step quotes, from its end.
constexpr size_t kSaidLimit = 1024;

// A failed run says, after its own error, what openssl said last: its reason
// (a file it could not write, a key it could not read).
Result<void> openssl(const std::vector<std::string>& args) {
  process::Outcome run = process::Run("openssl", args,
                                      {.output = process::Options::Output::Capture,
                                       .timeout = std::nullopt,
                                       .limit = process::kOutputTailLimit,
                                       .overflow = process::Options::Overflow::KeepTail});
  if (!run.error) return {};
  const std::string said = OutputLine(run.output, kSaidLimit);
  if (said.empty()) return Fail(*run.error);
  return Fail(Error::Wrap(run.error->Message() + "; openssl said: " + said, *run.error));
}

// Where the file system holding `path` has no room left, the words that say so.
std::string noSpaceNote(const std::string& path) {
  struct statvfs fs {};
  if (::statvfs(paths::Dir(path).c_str(), &fs) == 0 && fs.f_bavail == 0) return " (no space left on device)";
  return "";
}

// openssl can exit 0 having written nothing where the disk is full.
Result<void> keyWritten(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(PathError("stat", path, errno));
  if (st.st_size == 0) return Fail(Error("openssl wrote nothing to " + path + noSpaceNote(path)));
  return {};
}

// The request openssl left at `path`: one whole PEM request, never an empty
// or cut one (a full disk), which the server would be sent.
Result<std::string> readCSR(const std::string& path) {
  auto text = store::ReadDataFile(path);
  if (!text) return Fail(text.error());
  auto blocks = pki::ReadBlocks(*text);
  if (!blocks || blocks->size() != 1 || blocks->front().label != "CERTIFICATE REQUEST") {
    return Fail(Error("openssl left no whole signing request in " + path + noSpaceNote(path)));
  }
  return *text;
}

// A new CSR for the current key: only the CSR set turns over.
Result<std::string> fromCurrentKey(const std::string& dirName, const std::string& domain,
                                   const config::Subject& subject, store::Operation& operation) {
  const std::string keyPath = store::LocationOf(dirName).PrivateKeyFile;
  if (auto current = store::ReadDataFile(keyPath); !current) {
    return Fail(Error("reuse_key is set but there is no current key to reuse (" + current.error().Message() +
                      "); no key was made"));
  }
  auto csr = store::KeyAndCSR::Begin(dirName, operation, false);
  if (!csr) return Fail(csr.error());
  const std::string csrPath = csr->CSRPath();
  printLine("Reusing the current private key: " + Escaped(domain));
  printLine("Generating CSR: " + Escaped(domain));
  if (auto run =
          openssl({"req", "-new", "-key", keyPath, "-out", csrPath, "-subj", BuildSubject(domain, subject)});
      !run) {
    return Fail(run.error());
  }
  auto text = readCSR(csrPath);
  if (!text) return Fail(text.error());
  if (auto committed = csr->Commit(); !committed) return Fail(committed.error());
  printLine("Done");
  return *text;
}

}  // namespace

std::string BuildSubject(const std::string& domain, const config::Subject& subject) {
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
  return fmt::format("/CN={}/O={}/C={}/ST={}/L={}", field(domain), field(subject.org), field(subject.country),
                     field(subject.state), field(subject.locality));
}

KeyChoice ConfiguredFor(int64_t id) {
  const config::CertificateConfig* entry = config::GetCertificateConfig(id);
  if (entry == nullptr) return {};
  return {entry->KeyType, entry->ReuseKey};
}

Result<std::string> Generate(int64_t id, const std::string& domain, const config::Subject& subject,
                             store::Operation& operation) {
  return Generate(id, domain, ConfiguredFor(id), subject, operation);
}

Result<std::string> Generate(int64_t id, const std::string& domain, const KeyChoice& key,
                             const config::Subject& subject, store::Operation& operation) {
  const std::string dirName = store::DirName(domain, id);
  // Cut short at the NUL, the name could point at another certificate's files.
  if (!PathUsable(dirName)) return Fail(Error("invalid common name: it holds a NUL byte"));
  if (key.reuse) {
    // The first key is made as any other and kept from then on. Only a
    // certificate of which data/ keeps nothing at all gets one: where anything
    // of it is kept, its key went missing, and a new one would not be the key
    // the operator meant to keep.
    auto kept = store::AnythingKept(id);
    if (!kept) {
      return Fail(Error("reuse_key is set and what is kept of the certificate cannot be read (" +
                        kept.error().Message() + "); no key was made"));
    }
    if (*kept) return fromCurrentKey(dirName, domain, subject, operation);
    printLine("No key to reuse yet, making the first one: " + Escaped(domain));
  }
  const config::KeyType* type = nullptr;
  if (!key.keyType.empty()) {
    type = config::FindKeyType(key.keyType);
    if (type == nullptr) return Fail(Error("unknown key_type \"" + Escaped(key.keyType) + "\""));
  }
  // openssl writes under fresh names; the current key stays current until the
  // new one is whole on disk, since the server will issue for the new one.
  auto pair = store::KeyAndCSR::Begin(dirName, operation);
  if (!pair) return Fail(pair.error());

  printLine("Generating private key: " + Escaped(domain));
  const std::vector<std::string> made =
      type == nullptr ? std::vector<std::string>{"genrsa", "-out", pair->KeyPath(), "2048"}
                      : std::vector<std::string>{"genpkey",
                                                 "-algorithm",
                                                 std::string(type->algorithm),
                                                 "-pkeyopt",
                                                 std::string(type->option),
                                                 "-out",
                                                 pair->KeyPath()};
  if (auto run = openssl(made); !run) return Fail(run.error());
  if (auto whole = keyWritten(pair->KeyPath()); !whole) return Fail(whole.error());

  printLine("Generating CSR: " + Escaped(domain));
  if (auto run = openssl({"req", "-new", "-key", pair->KeyPath(), "-out", pair->CSRPath(), "-subj",
                          BuildSubject(domain, subject)});
      !run) {
    return Fail(run.error());
  }

  auto text = readCSR(pair->CSRPath());
  if (!text) return Fail(text.error());
  if (auto committed = pair->Commit(); !committed) return Fail(committed.error());
  printLine("Done");
  return *text;
}

}  // namespace quendril::csr
