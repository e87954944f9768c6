// Answers from the management server are decoded into the wire records; what
// the agent writes from a decoded record must parse again, decode to the same
// record, and hold none of the characters that the writer promises to escape.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/certificates/types.hpp"
#include "app/json/json.hpp"
#include "app/task/types.hpp"
#include "fuzz/check.hpp"

namespace {

namespace json = quendril::json;

void CheckEscaped(const std::string& out) {
  for (size_t i = 0; i < out.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(out[i]);
    FUZZ_CHECK(c >= 0x20 && c != '<' && c != '>' && c != '&',
               "unescaped byte " + std::to_string(c) + " in " + out);
    std::string_view rest(out.data() + i, out.size() - i);
    FUZZ_CHECK(!rest.starts_with("\xE2\x80\xA8") && !rest.starts_with("\xE2\x80\xA9"),
               "unescaped line or paragraph separator in " + out);
  }
}

template <class T>
void RoundTrip(const json::Value& value) {
  auto record = json::Decode<T>(value);
  if (!record) return;
  std::string once = json::Marshal(*record);
  CheckEscaped(once);
  auto reparsed = json::ParseWhole(once);
  FUZZ_CHECK(reparsed.has_value(),
             "written record does not parse: " + reparsed.error().Message() + "\n" + once);
  auto again = json::Decode<T>(*reparsed);
  FUZZ_CHECK(again.has_value(), "written record does not decode: " + again.error().Message() + "\n" + once);
  std::string twice = json::Marshal(*again);
  FUZZ_CHECK(once == twice, "record changed on a round trip:\n" + once + "\n" + twice);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = json::ParseWhole(text);
  if (!value) return 0;
  RoundTrip<quendril::certificates::Certificate>(*value);
  RoundTrip<quendril::task::Response>(*value);
  // The agent only writes task reports, but decoding one gives the writer
  // every member kind the wire uses: optional records, lists and omitted members.
  RoundTrip<quendril::task::TaskResponse>(*value);
  return 0;
}
