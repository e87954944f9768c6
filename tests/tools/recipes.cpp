// quendril-recipes: the recipes of docs/recipes.md as the container test
// installs them, read with the agent's own loader, so that the page and the
// booted system cannot part.
//
//   quendril-recipes yaml NAME... [NAME:KEY=VALUE]...
//       certificates.yaml holding each recipe's certificate and target as the
//       page writes them (recipes of one certificate ID become one entry with
//       their targets in the order named), VALUE in place of a key the
//       recipe has
//   quendril-recipes block NAME N
//       the recipe's Nth code block besides its yaml (from 0), as written
//
// The name is the recipe's heading ("## NAME"). Exit status 0, or 1 with the
// reason on standard error.

#include "tests/support/recipes.hpp"

#include <cstdio>
#include <exception>
#include <map>
#include <string>
#include <vector>

namespace {

using quendril::config::CertificateConfig;
using namespace quendril::testing;

int yaml(const std::vector<std::string>& args) {
  std::vector<std::string> names;
  std::map<std::string, std::map<std::string, std::string>> values;
  for (const std::string& a : args) {
    const size_t colon = a.find(':'), eq = a.find('=', colon == std::string::npos ? 0 : colon);
    if (colon == std::string::npos || eq == std::string::npos) {
      names.push_back(a);
      continue;
    }
    values[a.substr(0, colon)][a.substr(colon + 1, eq - colon - 1)] = a.substr(eq + 1);
  }
  for (const auto& [name, given] : values) {
    bool named = false;
    for (const std::string& n : names) named = named || n == name;
    if (!named) throw std::runtime_error("values for \"" + name + "\", which is not among the recipes named");
  }
  std::vector<CertificateConfig> certificates;
  for (const std::string& name : names) {
    CertificateConfig entry = RecipeEntry(name);
    entry.Installations[0] = WithValues(entry.Installations[0], values[name]);
    bool joined = false;
    for (CertificateConfig& c : certificates) {
      if (c.ID == entry.ID) {
        c.Installations.push_back(entry.Installations[0]);
        joined = true;
      }
    }
    if (!joined) certificates.push_back(entry);
  }
  std::fputs(CertificatesYaml(certificates).c_str(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.size() >= 2 && args[0] == "yaml") return yaml({args.begin() + 1, args.end()});
    if (args.size() == 3 && args[0] == "block") {
      std::fputs(RecipeBlock(args[1], std::stoul(args[2])).c_str(), stdout);
      return 0;
    }
    std::fputs("usage: quendril-recipes yaml NAME... [NAME:KEY=VALUE]... | block NAME N\n", stderr);
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quendril-recipes: %s\n", e.what());
    return 1;
  }
}
