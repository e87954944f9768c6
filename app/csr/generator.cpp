#include "app/csr/generator.hpp"

#include <string_view>
#include <vector>

#include "app/config/certificates.hpp"
#include "app/config/settings.hpp"
#include "app/paths/paths.hpp"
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

Result<void> openssl(const std::vector<std::string>& args) {
  process::Outcome run =
      process::Run("openssl", args, {.output = process::Options::Output::Discard, .timeout = std::nullopt});
  if (run.error) return Fail(*run.error);
  return {};
}

// A new CSR for the current key: only the CSR set turns over.
Result<std::string> fromCurrentKey(const std::string& dirName, const std::string& domain,
                                   store::Operation& operation) {
  const std::string keyPath = store::LocationOf(dirName).PrivateKeyFile;
  if (auto current = ReadWholeFile(keyPath); !current) {
    return Fail(Error("reuse_key is set but there is no current key to reuse (" + current.error().Message() +
                      "); no key was made"));
  }
  auto csr = store::KeyAndCSR::Begin(dirName, operation, false);
  if (!csr) return Fail(csr.error());
  const std::string csrPath = csr->CSRPath();
  printLine("Reusing the current private key: " + Escaped(domain));
  printLine("Generating CSR: " + Escaped(domain));
  if (auto run = openssl({"req", "-new", "-key", keyPath, "-out", csrPath, "-subj", BuildSubject(domain)});
      !run) {
    return Fail(run.error());
  }
  auto text = ReadWholeFile(csrPath);
  if (!text) return Fail(text.error());
  if (auto committed = csr->Commit(); !committed) return Fail(committed.error());
  printLine("Done");
  return *text;
}

}  // namespace

std::string BuildSubject(const std::string& domain) {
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
  return fmt::format("/CN={}/O={}/C={}/ST={}/L={}", field(domain), field(config::Getenv(config::kOrg)),
                     field(config::Getenv(config::kCountry)), field(config::Getenv(config::kState)),
                     field(config::Getenv(config::kLocality)));
}

KeyChoice ConfiguredFor(int64_t id) {
  const config::CertificateConfig* entry = config::GetCertificateConfig(id);
  if (entry == nullptr) return {};
  return {entry->KeyType, entry->ReuseKey};
}

Result<std::string> Generate(int64_t id, const std::string& domain, store::Operation& operation) {
  return Generate(id, domain, ConfiguredFor(id), operation);
}

Result<std::string> Generate(int64_t id, const std::string& domain, const KeyChoice& key,
                             store::Operation& operation) {
  const std::string dirName = store::DirName(domain, id);
  // Cut short at the NUL, the name could point at another certificate's files.
  if (!PathUsable(dirName)) return Fail(Error("invalid common name: it holds a NUL byte"));
  if (key.reuse) return fromCurrentKey(dirName, domain, operation);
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

  printLine("Generating CSR: " + Escaped(domain));
  const std::string subject = BuildSubject(domain);
  if (auto run = openssl({"req", "-new", "-key", pair->KeyPath(), "-out", pair->CSRPath(), "-subj", subject});
      !run) {
    return Fail(run.error());
  }

  auto text = ReadWholeFile(pair->CSRPath());
  if (!text) return Fail(text.error());
  if (auto committed = pair->Commit(); !committed) return Fail(committed.error());
  printLine("Done");
  return *text;
}

}  // namespace quendril::csr
