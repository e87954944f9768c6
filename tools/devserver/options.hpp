#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace quendril::devserver {

struct Options {
  std::string listen = "127.0.0.1";
  int port = 0;
  std::optional<std::string> token;  // no value: every token is accepted
  std::string stateDir;
  bool tls = false;  // serve HTTPS with a server certificate from the local CA
  std::string tlsCert;
  std::string tlsKey;
  std::string seedFile;
  bool help = false;
};

// Reads the command line (without the program name). The error is a one-line
// message fit for standard error.
std::expected<Options, std::string> ParseOptions(const std::vector<std::string>& args);

std::string Usage();

// The host part of a URL for the listen address ("[::1]" for IPv6).
std::string UrlHost(const std::string& listen);

}  // namespace quendril::devserver
