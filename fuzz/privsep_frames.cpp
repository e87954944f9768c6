// What the host part decodes from the network part, which it trusts no more
// than a stranger: a stream of frames, each read with its bound checked
// before its body, decoded, and held to the rules of the operation it names.
// Whatever the bytes, reading ends in frames or an error; a decoded body is
// the one encoding of its message; a request that keeps its operation's rules
// has only fields within their bounds.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "app/privsep/ops.hpp"
#include "app/privsep/wire.hpp"
#include "fuzz/check.hpp"

namespace {

using namespace quendril::privsep;

// A bound small enough that the fuzzer reaches past it, and a frame beyond it.
constexpr uint32_t kBound = 1 << 12;

void checkRequest(const Message& m) {
  for (const Op* op : ops::kAll) {
    if (op->code != m.op) continue;
    if (!Check(m.fields, op->in)) continue;
    FUZZ_CHECK(m.fields.size() == op->in.size(), "a request with another number of fields passed");
    for (size_t i = 0; i < m.fields.size(); ++i) {
      const FieldRule& rule = op->in[i];
      const Field& f = m.fields[i];
      if (rule.shape == Shape::Id) FUZZ_CHECK(f.number >= 1, "an ID under 1 passed");
      if (f.type == Field::Type::Text) {
        FUZZ_CHECK(f.text.size() <= static_cast<size_t>(rule.max), "a text over its bound passed");
        FUZZ_CHECK(f.text.find('\0') == std::string::npos, "a NUL passed");
      }
      if (rule.shape == Shape::Name) {
        FUZZ_CHECK(f.text.find_first_of("/\\\n\r") == std::string::npos && f.text != "..",
                   "a name that could be a path passed: " + f.text);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const Source source = [&rest](std::span<char> out, bool first) -> quendril::Result<void> {
    if (rest.empty() && first) return quendril::Fail(quendril::Error("closed"));
    if (rest.size() < out.size()) return quendril::Fail(quendril::Error("cut short"));
    std::memcpy(out.data(), rest.data(), out.size());
    rest.remove_prefix(out.size());
    return {};
  };
  for (;;) {
    const size_t before = rest.size();
    auto body = ReadFrame(source, kBound);
    if (!body) {
      FUZZ_CHECK(!body.error().Message().empty(), "an error without a message");
      // Over the bound: nothing past the length was taken.
      if (body.error().Message().starts_with("a frame of"))
        FUZZ_CHECK(before - rest.size() == 4, "body read");
      return 0;
    }
    FUZZ_CHECK(!body->empty() && body->size() <= kBound, "a frame outside its bound was read");
    auto m = Decode(*body);
    if (!m) {
      FUZZ_CHECK(!m.error().Message().empty(), "an error without a message");
      continue;
    }
    FUZZ_CHECK(m->fields.size() <= kMaxFields, "more fields than the bound");
    FUZZ_CHECK(Encode(*m) == *body, "a body that is not its message's one encoding");
    if (m->kind == Kind::Request) checkRequest(*m);
  }
}
