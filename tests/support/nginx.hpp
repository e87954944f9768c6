#pragma once

// A real nginx for the tests that install into a web server: its own prefix
// (configuration, pid file, logs and temporary files in a fresh folder), one
// TLS server on a free loopback port, and the command line that an
// installation target reloads it with. nginx-light comes from scripts/setup.

#include <chrono>
#include <filesystem>
#include <string>

#include "tests/support/support.hpp"

namespace quendril::testing {

using namespace std::chrono_literals;

class Nginx {
 public:
  // Serves `certificate` (the leaf first, then its chain) with `key`, read
  // from those paths at start and at every reload. Throws when nginx is not
  // installed or does not start.
  Nginx(const std::filesystem::path& certificate, const std::filesystem::path& key);
  // Stops the server, and its workers with it, whatever its files hold now.
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  int Port() const { return port_; }
  // "127.0.0.1:PORT", as a target's verify setting names it.
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The shell line that runs this nginx on its prefix and configuration, for a
  // target's `test` (with " -t") or `reload` (with " -s reload").
  std::string Command() const;
  // The shell line that checks the configuration and reloads the server.
  std::string Reload() const;
  std::string Log() const;

 private:
  TempDir dir_;
  std::string nginx_;
  int port_ = 0;
};

// The leaf certificate, as PEM, that a TLS handshake with 127.0.0.1:port
// (server name `serverName`) is shown, by openssl s_client; empty when no
// handshake succeeds.
std::string ServedCertificate(int port, const std::string& serverName = "localhost");

// The SHA-256 fingerprint of the first certificate of a PEM text, as openssl
// prints it; empty when openssl reads none.
std::string Fingerprint(const std::string& pem);

// Asks until the server presents the certificate `want` (PEM) or `timeout`
// has passed: a reload hands connections to new workers a moment after its
// signal. Gives the certificate last seen, PEM.
std::string WaitServed(int port, const std::string& want, std::chrono::milliseconds timeout = 20s);

}  // namespace quendril::testing
