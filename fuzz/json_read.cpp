// Reading one value from a stream must not depend on where the stream happens
// to be cut into chunks, must not touch a chunk after asking for the next one,
// and must agree with whole-text parsing whenever the text is one value alone.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "app/json/json.hpp"
#include "fuzz/check.hpp"

namespace {

using quendril::Error;
using quendril::Fail;
using quendril::Result;
using quendril::json::Value;

// Hands the text out in chunks of the given sizes, in turn. Each chunk lives in
// a buffer of its own that is freed at the next Fill, so a reader that keeps a
// view of an old chunk reads freed memory. A broken stream ends in an error
// where a clean one would end.
class ChunkedSource : public quendril::json::Source {
 public:
  ChunkedSource(std::string_view text, size_t first, size_t second, bool broken)
      : text_(text), sizes_{first, second}, broken_(broken) {}

  Result<std::string_view> Fill() override {
    buffer_.reset();
    if (pos_ >= text_.size()) {
      if (broken_) return Fail(Error("stream broke"));
      return std::string_view();
    }
    size_t n = std::min(sizes_[turn_++ % 2], text_.size() - pos_);
    buffer_ = std::make_unique<char[]>(n);
    text_.copy(buffer_.get(), n, pos_);
    pos_ += n;
    return std::string_view(buffer_.get(), n);
  }

 private:
  std::string_view text_;
  size_t sizes_[2];
  bool broken_;
  size_t pos_ = 0;
  size_t turn_ = 0;
  std::unique_ptr<char[]> buffer_;
};

bool Same(const Result<Value>& a, const Result<Value>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return a.error().Message() == b.error().Message();
  return fuzz::SameValue(*a, *b);
}

std::string Describe(const Result<Value>& r) { return r ? "a value" : "error: " + r.error().Message(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte chooses how the rest is cut: two chunk sizes of 1 to 8
  // bytes used in turn, and whether the stream breaks at its end.
  const uint8_t shape = data[0];
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  quendril::json::StringSource whole(text);
  Result<Value> oneChunk = quendril::json::ReadOne(whole);

  ChunkedSource cut(text, 1 + (shape & 7), 1 + ((shape >> 3) & 7), false);
  Result<Value> chunked = quendril::json::ReadOne(cut);
  FUZZ_CHECK(Same(oneChunk, chunked),
             "one chunk gave " + Describe(oneChunk) + ", chunks gave " + Describe(chunked));

  if (shape & 0x40) {
    ChunkedSource broken(text, 1 + (shape & 7), 1 + ((shape >> 3) & 7), true);
    Result<Value> r = quendril::json::ReadOne(broken);
    bool stoppedByBreak = !r && r.error().Message() == "stream broke";
    FUZZ_CHECK(stoppedByBreak || Same(oneChunk, r), "a stream that broke at its end gave " + Describe(r) +
                                                        " where a clean one gave " + Describe(oneChunk));
  }

  Result<Value> parsed = quendril::json::ParseWhole(text);
  if (parsed) {
    FUZZ_CHECK(oneChunk && fuzz::SameValue(*parsed, *oneChunk),
               "whole-text parse gave a value, the stream reader " + Describe(oneChunk));
  }
  return 0;
}
