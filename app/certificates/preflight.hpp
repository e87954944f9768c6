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

// Checks what each file of the record holds, before anything is stored: the
// public ones (cert, chain, fullchain), which targets place where others may
// read them, hold certificates and nothing else, blank lines aside, so that no
// private key in any form, no other kind of block and no stray text reaches
// them; privkey holds one private key that can be read without a passphrase
// (an EC PARAMETERS block may come with it). An empty file is not checked: a
// file that is missing is the required-files check's. The error names the
// file and what it found ("chain holds a private key (BEGIN PRIVATE KEY on
// line 31) …"), never its content.
Result<void> CheckContents(const CertificateFiles& files);

// Checks the material that will be installed: the certificate (the record's,
// else the first of its full chain) parses and has not expired at `now`; `key`
// (the one that goes with it, sent or kept on the host) parses and belongs to
// it; the full chain begins with it. What is absent is not checked here: the
// installers report missing files in their own words. The error is the reason
// alone ("private key does not match the certificate").
Result<void> CheckPair(const CertificateFiles& files, std::string_view key, std::chrono::sys_seconds now);

}  // namespace quendril::certificates
