#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "app/utils/error/error.hpp"

// Asking the server itself whether it presents the certificate just installed:
// a reload that was accepted may still leave the old pair in service (a server
// that keeps its workers, a path that the configuration does not read).
namespace quendril::installers::verify {

// Where to ask: `host:port`, or `[v6 address]:port`, and how the service there
// comes to its TLS handshake.
struct Endpoint {
  std::string host;
  std::string port;
  // Empty or "tls": the handshake at once; "smtp", "imap", "pop3": after
  // STARTTLS (STLS); "postgres": after an SSLRequest.
  std::string scheme{};
  // As written: `scheme://` in front when there is a scheme.
  std::string Text() const;
};

// The endpoint in `text` (`host:port` or `scheme://host:port`, the port left
// out where the scheme has one of its own: smtp 25, imap 143, pop3 110,
// postgres 5432), or what is wrong with it in a few words ("no port",
// "unknown scheme …").
Result<Endpoint> ParseEndpoint(std::string_view text);

// What a handshake sends as the server name (SNI) for `name`, the installed
// certificate's (pki::NameOf).
struct ServerName {
  std::string sent;  // `name` when it is a host name; empty: no server name is sent
  std::string why;   // why `name` is not sent, when it is no host name and no IP address
};

// A host name (letters, digits, hyphens and dots, each label 1 to 63
// characters, at most 253 in all) is sent. An IP address is not, as the
// extension carries none. Anything else (a wildcard, a control byte, a NUL that
// would cut it short) is not sent either, and `why` says what is wrong with it,
// escaped for a terminal.
ServerName ServerNameFor(std::string_view name);

// How long a server may take to present the new certificate after its reload,
// and how often it is asked meanwhile.
struct Pace {
  std::chrono::milliseconds within{30000};
  std::chrono::milliseconds every{500};
};

// Succeeds once a TLS handshake with `at` (after the exchange its scheme asks for), with the certificate's
// name as SNI (as ServerNameFor says), is answered with `certificatePem`'s first certificate; asks again at
// `pace` until then. The error names the address and what it served last (or why there was no handshake), and
// ends with why no server name was sent when the name was not fit to send.
Result<void> Presents(const Endpoint& at, std::string_view certificatePem, const Pace& pace = {});

}  // namespace quendril::installers::verify
