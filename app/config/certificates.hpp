#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/config/types.hpp"
#include "app/utils/error/error.hpp"

namespace quendril::config {

// A kind of key that `key_type` can name, and how openssl makes it:
// `openssl genpkey -algorithm ALGORITHM -pkeyopt OPTION`.
struct KeyType {
  std::string_view name;
  std::string_view algorithm;
  std::string_view option;
};

inline constexpr KeyType kKeyTypes[] = {
    {"rsa-2048", "RSA", "rsa_keygen_bits:2048"},  {"rsa-3072", "RSA", "rsa_keygen_bits:3072"},
    {"rsa-4096", "RSA", "rsa_keygen_bits:4096"},  {"ec-p256", "EC", "ec_paramgen_curve:P-256"},
    {"ec-p384", "EC", "ec_paramgen_curve:P-384"},
};

// The row of kKeyTypes named `name`, or nullptr.
const KeyType* FindKeyType(std::string_view name);

// Reads the installation targets from the YAML file at path. Keys are matched
// exactly; unknown keys are ignored; absent keys leave zero values. A repeated
// key within one mapping, a value of the wrong kind or a key_type that
// kKeyTypes does not name fails.
Result<CertificatesConfig> LoadCertificatesConfig(const std::string& path);

// Where each record of the file begins and the keys it holds that no record
// names (and that decoding therefore ignores), in file order; lines count from 1.
struct Outline {
  struct Key {
    std::string name;
    int line = 0;
  };
  struct Target {
    int line = 0;
    std::vector<Key> unknown;
  };
  struct Entry {
    int line = 0;
    std::vector<Key> unknown;
    std::vector<Target> targets;  // one per installation, in order
  };
  std::vector<Key> unknown;         // at the top of the file
  std::vector<Entry> certificates;  // one per certificate entry, in order
};

// The same decoding, from the file's text; fills `outline`, when given, on success.
Result<CertificatesConfig> ParseCertificatesConfig(const std::string& text, Outline* outline = nullptr);

// Loads the file and, on success, makes it the process-wide Certificates.
Result<void> InitCertificatesConfig(const std::string& path);

// Makes `targets` the process-wide Certificates: start-up does, and a reload
// on the agent's thread between tasks.
void SetCertificates(CertificatesConfig targets);

// The process-wide installation targets as they stand; safe from any thread,
// and what it gives stays whole however often they are replaced.
std::shared_ptr<const CertificatesConfig> Certificates();

// The first entry (in file order) whose ID equals id, or nullptr. It lives
// until the targets are replaced, which only the agent's own thread does,
// between tasks: a task's lookup stays valid for the task.
const CertificateConfig* GetCertificateConfig(int64_t id);

}  // namespace quendril::config
