#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "app/privsep/channel.hpp"
#include "app/privsep/confine.hpp"
#include "app/utils/error/error.hpp"
#include "app/utils/fd/fd.hpp"

// The split of the agent into its two parts. The process that calls Split
// stays the main process (the one the init system tracks, which prints the
// stop line and gives the exit status) and becomes the network part; the
// child it forks stays root and becomes the host part, reachable only through
// the channel made before the fork.
namespace quendril::privsep {

struct Options {
  // The network part's user, looked up by name before anything is made.
  std::string user = kUser;
  // The one folder the network part may write; empty: none.
  std::string stateDir;
  // The host part's work: given its end of the channel, it serves it and gives
  // the host part's exit status. It ends with the main process.
  std::function<int(Channel channel)> host;
};

// The network part's hold on the split.
struct NetworkPart {
  Channel channel;
  pid_t host = -1;
  Fd hostHandle;  // a pidfd for the host part: readable once it has ended
  Confined confined;
};

// Splits the calling process, which must be root and have no thread yet:
// looks the user up, makes the channel (a socket pair no other process holds),
// forks the host part, which asks the kernel to kill it when the main process
// dies, checks that its parent is still the one that forked it and lets
// SIGTERM and SIGINT pass (the main process alone decides when the agent
// stops), then
// confines the calling process (Confine). On a failure after the fork the
// host part is killed and reaped, and the error says what failed.
Result<NetworkPart> Split(const Options& options);

// Ends the main process at once with status 1, `why` on standard error at
// error priority: for the death of the host part or a broken channel.
[[noreturn]] void End(std::string_view why);

// Watches the host part from a thread of its own: once it ends, it is reaped
// and the main process Ends, saying how it ended.
void WatchHost(pid_t host, Fd handle);

}  // namespace quendril::privsep
