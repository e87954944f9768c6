/*
 * Passes on the paths that the build defines as macros; without a development server its path is
 * empty.
 */
#include "tests/support/e2e.hpp"
#include "tests/support/recipes.hpp"

namespace quendril::testing {

std::filesystem::path AgentProgram() { return QUENDRIL_AGENT_BIN; }

std::filesystem::path SourceDir() { return QUENDRIL_SOURCE_DIR; }

std::filesystem::path DevServerProgram() {
#ifdef QUENDRIL_DEVSERVER_BIN
  return QUENDRIL_DEVSERVER_BIN;
#else
  return {};
#endif
}

}  // namespace quendril::testing
