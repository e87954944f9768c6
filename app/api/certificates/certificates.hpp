#pragma once

#include <cstdint>
#include <string>

#include "app/certificates/types.hpp"
#include "app/utils/error/error.hpp"

// The management server's calls about one certificate. {API_URL} is the
// shared client's (httpclient::Default) server URL.
namespace quendril::api::certificates {

using quendril::certificates::Certificate;

// GET {API_URL}/certificates/{id} with a client of its own, made from the
// shared client's server settings; prints the record (never its private key).
Result<Certificate> GetCertificate(int64_t id);

// GET {API_URL}/certificates/{id}/files through the shared client.
Result<Certificate> Download(int64_t id);

// PATCH {API_URL}/certificates/{id}/csr with {"csr": csr}.
Result<void> UpdateCSR(int64_t id, const std::string& csr);

// The record in the form "{ID:1 Status:… Files:{Cert:… PrivateKey:}}", the
// PFX bundle and the private key always shown empty and control characters
// escaped (line breaks inside the files kept).
std::string FormatRecord(const Certificate& cert);

}  // namespace quendril::api::certificates
