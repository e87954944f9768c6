/*
 * Fills one settings record by walking the rows of kEnvSettings in order against whatever
 * environment function it is handed.
 */
#include "app/config/settings.hpp"

#include <cstdlib>

namespace quendril::config {

Environment ProcessEnvironment() {
  return [](const char* name) -> const char* { return std::getenv(name); };
}

Settings Read(const Environment& environment) {
  Settings s;
  for (const EnvSetting& row : kEnvSettings) {
    std::string& member = row.member(s);
    if (row.fill == Fill::WhenEmpty && !member.empty()) continue;
    const char* value = environment(row.name);
    member = value != nullptr ? value : "";
  }
  // Runs after the loop, since it has to undo what either http proxy row stored; a set but empty
  // REQUEST_METHOD counts too.
  if (environment(kRequestMethod) != nullptr) s.server.httpProxy.clear();
  if (const char* path = environment(kPath); path != nullptr) s.surroundings.path = path;
  if (const char* stream = environment(kJournalStream); stream != nullptr)
    s.surroundings.journalStream = stream;
  return s;
}

}  // namespace quendril::config
