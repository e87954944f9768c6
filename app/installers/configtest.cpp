#include "app/installers/configtest.hpp"

#include "app/installers/settings.hpp"

namespace quendril::installers {

std::string OutputTail(std::string_view output, size_t limit) {
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r' || output.back() == ' '))
    output.remove_suffix(1);
  if (output.size() > limit) {
    output.remove_prefix(output.size() - limit);
    // From the next line when one starts within the tail, else from the next
    // whole character.
    if (size_t line = output.find('\n'); line != std::string_view::npos && line + 1 < output.size()) {
      output.remove_prefix(line + 1);
    } else {
      while (!output.empty() && (static_cast<unsigned char>(output.front()) & 0xC0) == 0x80)
        output.remove_prefix(1);
    }
  }
  std::string tail;
  for (size_t i = 0; i < output.size(); ++i) {
    const char c = output[i];
    if (c == '\n') {
      tail += " | ";
    } else if (c == '\r' && (i + 1 == output.size() || output[i + 1] == '\n')) {
      continue;
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      tail += ' ';
    } else {
      tail += c;
    }
  }
  return tail;
}

Result<void> RunTest(std::string_view kind, const config::Installation& target, const ReloadPolicy& policy,
                     const PutBack& putBack, const console::Runner& run) {
  const std::string test = Setting(target, "test");
  if (test.empty()) return {};
  auto r = run("sh", {"-c", test}, console::Output::Unread);
  if (!r.error) return {};
  std::string message = std::string(kind) + " configuration test failed: " + r.error->Message();
  if (policy.rollback) message += PutBackWords(putBack());
  message += "; the reload was not run";
  if (std::string tail = OutputTail(r.output); !tail.empty()) message += "; its output: " + tail;
  return Fail(Error::Wrap(std::move(message), std::move(*r.error)));
}

}  // namespace quendril::installers
