#pragma once

#include <cstdint>
#include <string>

#include "app/config/types.hpp"
#include "app/utils/error/error.hpp"

namespace quendril::config {

// Reads the installation targets from the YAML file at path. Keys are matched
// exactly; unknown keys are ignored; absent keys leave zero values. A repeated
// key within one mapping or a value of the wrong kind fails.
Result<CertificatesConfig> LoadCertificatesConfig(const std::string& path);

// The same decoding, from the file's text.
Result<CertificatesConfig> ParseCertificatesConfig(const std::string& text);

// Loads the file and, on success, makes it the process-wide Certificates.
Result<void> InitCertificatesConfig(const std::string& path);

// The process-wide installation targets, written once by start-up.
const CertificatesConfig& Certificates();

// The first entry (in file order) whose ID equals id, or nullptr.
const CertificateConfig* GetCertificateConfig(int64_t id);

}  // namespace quendril::config
