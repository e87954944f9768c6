#include "app/utils/utc/utc.hpp"

namespace quendril {

std::string FormatUTC(std::chrono::system_clock::time_point t, const char* format) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char text[64];
  return std::string(text, std::strftime(text, sizeof text, format, &tm));
}

std::optional<std::chrono::system_clock::time_point> ParseUTC(std::string_view text) {
  const std::string terminated(text);  // a NUL inside ends the text early, and so fails below
  std::tm tm{};
  const char* end = ::strptime(terminated.c_str(), kUTCFormat, &tm);
  if (end == nullptr || end != terminated.c_str() + terminated.size()) return std::nullopt;
  return FromUTC(tm);
}

std::chrono::system_clock::time_point FromUTC(const std::tm& tm) {
  std::tm copy = tm;  // timegm normalises its argument
  return std::chrono::system_clock::from_time_t(::timegm(&copy));
}

}  // namespace quendril
