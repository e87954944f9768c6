#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "app/config/types.hpp"
#include "app/installers/reload.hpp"
#include "app/utils/console/console.hpp"
#include "app/utils/error/error.hpp"

// The server's own test of its configuration (`nginx -t`, `apachectl
// configtest`, `haproxy -c`), run once the new files are in place and before
// the reload: many servers' reload succeeds on a configuration they cannot
// load, and keep the old one, or none at the next restart.
namespace quendril::installers {

// The most of the test's output that a failure quotes, from its end.
inline constexpr size_t kTestOutputTail = 1024;

// Runs the target's `test` setting, when there is one, with `sh -c` through
// `run` (the reload's runner, so its time limit). On a failure the reload must
// not run: fails with "<kind> configuration test failed: …", and with rollback
// asked for puts the previous files back first (`putBack`; no reload is
// needed then: none ran). The message ends with the tail of the test's
// output (OutputLine).
Result<void> RunTest(std::string_view kind, const config::Installation& target, const ReloadPolicy& policy,
                     const PutBack& putBack, const console::Runner& run);

}  // namespace quendril::installers
