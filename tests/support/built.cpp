#include "tests/support/e2e.hpp"

namespace quendril::testing {

std::filesystem::path AgentProgram() { return QUENDRIL_AGENT_BIN; }

std::filesystem::path DevServerProgram() {
#ifdef QUENDRIL_DEVSERVER_BIN
  return QUENDRIL_DEVSERVER_BIN;
#else
  return {};
#endif
}

}  // namespace quendril::testing
