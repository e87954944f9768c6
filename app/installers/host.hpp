#pragma once

#include "app/installers/verify/verify.hpp"
#include "app/store/intent.hpp"
#include "app/utils/console/console.hpp"

namespace quendril::installers {

// How an installer acts on the host: the programs it runs, the pace of a
// verification's handshakes, and the record of the operation it is part of.
// The defaults are the service's; tests give a shorter limit, a counter or a
// quicker pace through the same road.
struct Host {
  console::Runner run = console::Execute;
  verify::Pace pace{};
  // Written before each step that changes a target's files (app/store/intent.hpp),
  // so that a kill part-way is completed at the next start; none: an
  // installer on its own, outside any task or restore, records nothing.
  store::Operation* operation = nullptr;
};

}  // namespace quendril::installers
