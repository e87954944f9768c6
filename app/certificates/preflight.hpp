#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "app/certificates/types.hpp"
#include "app/utils/error/error.hpp"

// What a target is about to receive, checked before any target is touched: a
// pair that a server cannot use must not replace one that it serves.
namespace quendril::certificates {

// Fails when the downloaded record is not the certificate that was asked for;
// the text names both IDs.
Result<void> CheckID(const Certificate& record, int64_t requested);

// Checks the material that will be installed: the certificate (the record's,
// else the first of its full chain) parses and has not expired at `now`; `key`
// (the one that goes with it, sent or kept on the host) parses and belongs to
// it; the full chain begins with it. What is absent is not checked here: the
// installers report missing files in their own words. The error is the reason
// alone ("private key does not match the certificate").
Result<void> CheckPair(const CertificateFiles& files, std::string_view key,
                       std::chrono::system_clock::time_point now);

}  // namespace quendril::certificates
