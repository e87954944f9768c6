#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace quendril::config {

// One installation target of a certificate, as listed in certificates.yaml.
struct Installation {
  std::string ID;
  std::string Type;
  std::map<std::string, std::string> Config;
};

struct CertificateConfig {
  int64_t ID = 0;
  std::vector<Installation> Installations;
  // The key a signing request is made with: a name of kKeyTypes
  // (certificates.hpp), or empty for the agent's 2048-bit RSA key made by
  // `openssl genrsa`.
  std::string KeyType;
  // The signing request is made from the current key, which stays as it is.
  bool ReuseKey = false;
};

struct CertificatesConfig {
  std::vector<CertificateConfig> Certificates;
};

}  // namespace quendril::config
