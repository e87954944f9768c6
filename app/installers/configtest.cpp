/*
 * Gates a reload on the target's own test command: an empty setting or a clean exit lets it go on,
 * and an error becomes one message that also tells how the rollback went.
 */
#include "app/installers/configtest.hpp"

#include "app/installers/settings.hpp"
#include "app/utils/print/print.hpp"

namespace quendril::installers {

Result<void> RunTest(std::string_view kind, const config::Installation& target, const ReloadPolicy& policy,
                     const PutBack& putBack, const console::Runner& run) {
  const std::string test = Setting(target, keys::kTest);
  if (test.empty()) return {};
  auto r = run("sh", {"-c", test}, console::Output::Unread);
  if (!r.error) return {};
  std::string message = std::string(kind) + " configuration test failed: " + r.error->Message();
  // putBack runs at this point, so the rollback is finished before the error is returned.
  if (policy.rollback) message += PutBackWords(putBack());
  message += "; the reload was not run";
  if (std::string tail = OutputLine(r.output, kTestOutputTail); !tail.empty())
    message += "; its output: " + tail;
  return Fail(Error::Wrap(std::move(message), std::move(*r.error)));
}

}  // namespace quendril::installers
