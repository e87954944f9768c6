// The installation targets are read once at start; whatever the file holds,
// decoding must end in records or an error, never in an escaped exception.

#include <cstddef>
#include <cstdint>
#include <string>

#include "app/config/certificates.hpp"
#include "fuzz/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto parsed = quendril::config::ParseCertificatesConfig(text);
  if (!parsed) {
    FUZZ_CHECK(!parsed.error().Message().empty(), "an error without a message");
  }
  return 0;
}
