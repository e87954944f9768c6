#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quendril::devserver {

// Runs `openssl` with an argument list (no shell), standard input from the null
// device, standard output and error captured together. Gives the output on exit
// status 0; otherwise an error naming the subcommand, the status and the output.
std::expected<std::string, std::string> RunOpenssl(const std::vector<std::string>& args);

struct Issued {
  std::string certPem;
  std::string subject;   // the request's subject, RFC 2253 form
  std::string serial;    // hex, as openssl prints it
  std::string notAfter;  // "YYYY-MM-DD HH:MM:SSZ"
};

// The server's own certificate authority: made with openssl at first start and
// kept in its directory, so that a restarted server signs with the same CA.
class LocalCa {
 public:
  static std::expected<std::unique_ptr<LocalCa>, std::string> Open(const std::filesystem::path& dir);

  const std::filesystem::path& CertFile() const { return cert_; }
  const std::string& CertPem() const { return certPem_; }

  // A server pair for 127.0.0.1, ::1 and localhost signed by this CA, made once
  // and kept beside it. Gives the certificate and key paths.
  std::expected<std::pair<std::filesystem::path, std::filesystem::path>, std::string> ServerPair();

  // Verifies the request's self-signature and issues a certificate for it: the
  // request's subject, a DNS subjectAltName for `dnsName` when it is a usable
  // host name, valid for `days`.
  std::expected<Issued, std::string> Issue(const std::string& csrPem, const std::string& dnsName, int days);

 private:
  explicit LocalCa(std::filesystem::path dir);

  std::filesystem::path dir_;
  std::filesystem::path cert_;
  std::filesystem::path key_;
  std::string certPem_;
  std::mutex mutex_;  // one signing at a time: they share the serial file
  uint64_t issuedCount_ = 0;
};

}  // namespace quendril::devserver
