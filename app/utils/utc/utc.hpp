#pragma once

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

// Times in UTC as text, to the second: how the records of installations, the
// status report and the pre-flight check write them, and how status reads its
// own records back. A time is whole seconds in 64 bits (std::chrono::sys_seconds):
// a certificate may run to 9999-12-31T23:59:59Z, where the clock's own
// nanosecond time point ends in 2262.
namespace quendril {

// The form that records and reports carry: 2025-03-01T12:00:00Z.
inline constexpr const char* kUTCFormat = "%Y-%m-%dT%H:%M:%SZ";

// `t` in UTC in strftime's `format`.
std::string FormatUTC(std::chrono::sys_seconds t, const char* format = kUTCFormat);
// A clock reading, to the second (the fraction dropped).
std::string FormatUTC(std::chrono::system_clock::time_point t, const char* format = kUTCFormat);

// The time of a whole text in kUTCFormat; nothing for any other text.
std::optional<std::chrono::sys_seconds> ParseUTC(std::string_view text);

// The time of a broken-down UTC time, as a library fills one in.
std::chrono::sys_seconds FromUTC(const std::tm& tm);

}  // namespace quendril
