#pragma once

#include "app/installers/verify/verify.hpp"
#include "app/utils/console/console.hpp"

namespace quendril::installers {

// How an installer acts on the host: the programs it runs and the pace of a
// verification's handshakes. The defaults are the service's; tests give a
// shorter limit, a counter or a quicker pace through the same road.
struct Host {
  console::Runner run = console::Execute;
  verify::Pace pace{};
};

}  // namespace quendril::installers
