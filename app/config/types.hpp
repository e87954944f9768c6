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
};

struct CertificatesConfig {
  std::vector<CertificateConfig> Certificates;
};

}  // namespace quendril::config
