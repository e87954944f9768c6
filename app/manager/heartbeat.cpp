#include "app/api/heartbeat/heartbeat.hpp"

#include "app/manager/manager.hpp"
#include "app/utils/print/print.hpp"

namespace quendril::manager {

bool BeatOnce() {
  auto r = api::heartbeat::Heartbeat();
  if (!r) {
    Print("Error sending heartbeat: " + Escaped(r.error().Message()) + "\n", Level::Error);
  } else {
    Print("\xE2\x9D\xA4\xEF\xB8\x8F Heartbeat sent successfully \n");
  }
  return r.has_value();
}

void Tick(const TickerDeps& deps, std::optional<int> turns) {
  const Clock::time_point start = deps.now();
  int64_t last = 0;  // index of the latest grid point that fell due
  bool buffered = false;
  for (int done = 0; !turns || done < *turns; ++done) {
    if (!buffered) {
      ++last;
      deps.sleepUntil(start + last * deps.period);
    }
    buffered = false;
    deps.beat();
    // Grid points passed during the beat: the first is kept for at once, the
    // others are dropped.
    int64_t passed = (deps.now() - start) / deps.period;
    if (passed > last) {
      buffered = true;
      last = passed;
    }
  }
}

}  // namespace quendril::manager
