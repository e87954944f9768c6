// The recipes of docs/recipes.md against the table of kinds: each is a target
// that `check` would pass as written (its real-server test swaps its paths and
// commands, never its keys), and the page holds no recipe that no test runs.

#include "tests/support/recipes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/installers/kinds.hpp"
#include "tests/support/support.hpp"

namespace quendril::installers {
namespace {

// Each recipe's heading, as its real-server test names it.
const char* const kRecipes[] = {"nginx",   "Apache httpd", "HAProxy",      "Postfix",
                                "Dovecot", "PostgreSQL",   "Java keystore"};

// Settings whose soundness is the host's: the user, the group and the
// password file must be there (the real-server tests give theirs).
const std::set<std::string> kOfTheHost = {"owner", "group", "password_file"};

TEST(RecipesTest, EveryRecipeIsATargetItsKindTakesAsWritten) {
  for (const char* name : kRecipes) {
    SCOPED_TRACE(name);
    const config::Installation target = testing::Recipe(name);
    const Kind* kind = Find(target.Type);
    ASSERT_NE(kind, nullptr) << target.Type;
    for (const Key* missing : Missing(*kind, target)) ADD_FAILURE() << "missing " << missing->name;
    for (const auto& [key, value] : target.Config) {
      const Key* k = KeyOf(*kind, key);
      if (k == nullptr) {
        ADD_FAILURE() << "a key " << target.Type << " does not read: " << key;
      } else if (k->problem != nullptr && !kOfTheHost.contains(key)) {
        EXPECT_EQ(k->problem(value), "") << key << ": " << value;
      }
    }
  }
  // A section added without a test fails here until its test names it.
  std::vector<std::string> headings;
  for (const std::string& line :
       testing::SplitLines(testing::ReadFile(testing::SourceDir() / "docs/recipes.md"))) {
    if (!line.starts_with("## ")) continue;
    const bool named = std::any_of(std::begin(kRecipes), std::end(kRecipes), [&](const char* name) {
      return line == std::string("## ") + name || line.starts_with(std::string("## ") + name + " ");
    });
    EXPECT_TRUE(named) << line;
  }
}

// What keeps a test and its recipe together: a value for a key the recipe
// does not have, and a host-bound key of the recipe left as the page wrote it,
// are refused; every other setting comes from the page.
TEST(RecipesTest, HostValuesReplaceOnlyTheRecipesHostBoundKeys) {
  testing::TempDir dir;
  testing::WriteFile(dir / "recipes.md",
                     "# Recipes\n\n## Web (TLS)\n\nText.\n\n```\nssl on;\n```\n\n```yaml\ncertificates:\n"
                     "  - id: 5\n    installations:\n      - id: web\n        type: apache\n        config:\n"
                     "          fullchain_path: /etc/ssl/web.pem\n          key_path: /etc/ssl/web.key\n"
                     "          key_mode: \"0600\"\n          reload: web reload\n```\n\n## Other\n");
  const config::Installation recipe = testing::Recipe("Web", dir / "recipes.md");
  EXPECT_EQ(recipe.ID, "web");
  EXPECT_EQ(recipe.Type, "apache");

  const std::map<std::string, std::string> host = {
      {"fullchain_path", "/t/web.pem"}, {"key_path", "/t/web.key"}, {"reload", "kill -HUP 7"}};
  const config::Installation ours = testing::ForHost(recipe, host);
  EXPECT_EQ(ours.Config, (std::map<std::string, std::string>{{"fullchain_path", "/t/web.pem"},
                                                             {"key_path", "/t/web.key"},
                                                             {"key_mode", "0600"},
                                                             {"reload", "kill -HUP 7"}}));

  struct Case {
    const char* name;
    std::map<std::string, std::string> host;
    const char* message;
  };
  const Case cases[] = {
      {"a value for a key the recipe has not",
       {{"fullchain_path", "/t/web.pem"},
        {"key_path", "/t/web.key"},
        {"reload", "kill -HUP 7"},
        {"test", "web -t"}},
       "the recipe \"web\" has no test for the test to set"},
      {"the reload left as the page has it",
       {{"fullchain_path", "/t/web.pem"}, {"key_path", "/t/web.key"}},
       "the recipe \"web\" has reload, which the test does not set for its host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      testing::ForHost(recipe, c.host);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  EXPECT_THROW(testing::Recipe("Other", dir / "recipes.md"), std::runtime_error)
      << "a section without a target";
}

}  // namespace
}  // namespace quendril::installers
