#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "app/utils/error/error.hpp"

// Asking the server itself whether it presents the certificate just installed:
// a reload that was accepted may still leave the old pair in service (a server
// that keeps its workers, a path that the configuration does not read).
namespace quendril::installers::verify {

// Where to ask: `host:port`, or `[v6 address]:port`.
struct Endpoint {
  std::string host;
  std::string port;
  std::string Text() const;
};

// The endpoint in `text`, or what is wrong with it in a few words ("no port").
Result<Endpoint> ParseEndpoint(std::string_view text);

// How long a server may take to present the new certificate after its reload,
// and how often it is asked meanwhile.
struct Pace {
  std::chrono::milliseconds within{30000};
  std::chrono::milliseconds every{500};
};

// Succeeds once a TLS handshake with `at`, with the certificate's name as SNI,
// is answered with `certificatePem`'s first certificate; asks again at `pace`
// until then. The error names the address and what it served last (or why
// there was no handshake).
Result<void> Presents(const Endpoint& at, std::string_view certificatePem, const Pace& pace = {});

}  // namespace quendril::installers::verify
