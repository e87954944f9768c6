#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "app/utils/error/error.hpp"

// The clear-text exchange that mail and database services ask for before their
// TLS handshake (STARTTLS and its kin), one dialogue per scheme of `verify`.
namespace quendril::installers::verify {

using Clock = std::chrono::steady_clock;

// The schemes, as an error names them: "tls, smtp, imap, pop3 or postgres".
std::string KnownSchemes();

// The port that `scheme` stands for when none is written ("" when it must be
// written); no value when the scheme is unknown.
std::optional<std::string_view> DefaultPortOf(std::string_view scheme);

// Brings the connection on `fd` (non-blocking) to where the TLS handshake
// starts, as `scheme`'s service expects it (nothing to do for "" and "tls"),
// by `until`. Every line read is bounded, and so is a reply of several lines.
// A service that answers otherwise than agreeing fails it with the step and
// what it answered, escaped and cut short: `STARTTLS: the server answered
// "454 4.7.0 TLS not available"`.
Result<void> Upgrade(int fd, std::string_view scheme, Clock::time_point until);

// Waits for `fd` to be ready for `events` until `until`; false when it was not.
bool Ready(int fd, short events, Clock::time_point until);

}  // namespace quendril::installers::verify
