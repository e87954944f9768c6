#include "app/utils/utc/utc.hpp"

namespace quendril {

std::string FormatUTC(std::chrono::sys_seconds t, const char* format) {
  const std::time_t secs = static_cast<std::time_t>(t.time_since_epoch().count());
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char text[64];
  return std::string(text, std::strftime(text, sizeof text, format, &tm));
}

std::string FormatUTC(std::chrono::system_clock::time_point t, const char* format) {
  return FormatUTC(std::chrono::floor<std::chrono::seconds>(t), format);
}

std::optional<std::chrono::sys_seconds> ParseUTC(std::string_view text) {
  const std::string terminated(text);  // a NUL inside ends the text early, and so fails below
  std::tm tm{};
  const char* end = ::strptime(terminated.c_str(), kUTCFormat, &tm);
  if (end == nullptr || end != terminated.c_str() + terminated.size()) return std::nullopt;
  return FromUTC(tm);
}

std::chrono::sys_seconds FromUTC(const std::tm& tm) {
  std::tm copy = tm;  // timegm normalises its argument
  return std::chrono::sys_seconds(std::chrono::seconds(::timegm(&copy)));
}

}  // namespace quendril
