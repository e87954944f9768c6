/*
 * Turns the recipes of a Markdown page into certificate entries that tests can run, and turns such
 * entries back into YAML text. A recipe is found by its "## " heading, its code blocks are
 * collected, and the yaml one goes through the parser in app/config/certificates.hpp. Tests then
 * replace settings in a copy of the installation and write the result out with CertificatesYaml.
 * Nothing is cached: each lookup reads the page again. A missing heading, block or setting throws
 * std::runtime_error with text naming what was looked for.
 */
#include "tests/support/recipes.hpp"

#include <array>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "app/config/certificates.hpp"
#include "tests/support/support.hpp"

namespace quendril::testing {
namespace {

// The keys whose values are the host's own: no test host has the page's.
constexpr std::array<std::string_view, 9> kHostBound = {"cert_path", "chain_path", "fullchain_path",
                                                        "key_path",  "path",       "password_file",
                                                        "reload",    "test",       "verify"};

// The name must end the line or be followed by a space, so "web" matches "## web" and "## web
// (TLS)" but not "## web-proxy".
bool IsHeadingOf(const std::string& line, const std::string& name) {
  const std::string head = "## " + name;
  return line.starts_with(head) && (line.size() == head.size() || line[head.size()] == ' ');
}

// YAML's single-quoted form holds any one-line text; a quote is doubled.
std::string Quoted(const std::string& text) {
  // YAML folds a line break inside single quotes into a space, so such a value would not read back
  // as it was written.
  if (text.find('\n') != std::string::npos) throw std::runtime_error("a setting on two lines: " + text);
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// The code blocks of the recipe's section, each with its opening line
// ("```" or "```yaml").
struct Block {
  std::string opening, text;
};
std::vector<Block> blocksOf(const std::string& name, const std::filesystem::path& file) {
  const std::vector<std::string> lines = SplitLines(ReadFile(file));
  size_t i = 0;
  while (i < lines.size() && !IsHeadingOf(lines[i], name)) ++i;
  if (i == lines.size()) throw std::runtime_error(file.string() + " has no recipe \"## " + name + "\"");
  std::vector<Block> blocks;
  // The section ends at the next "## " line. A "### " heading does not end it, and neither does a
  // "## " comment inside a code block, because the inner loop consumes those lines.
  while (++i < lines.size() && !lines[i].starts_with("## ")) {
    if (!lines[i].starts_with("```")) continue;
    // The inner loop shares `i` and leaves it on the closing fence, which the outer loop's
    // increment then steps over. A block without a closing fence runs to the end of the page.
    Block b{lines[i], ""};
    while (++i < lines.size() && lines[i] != "```") b.text += lines[i] + "\n";
    blocks.push_back(std::move(b));
  }
  return blocks;
}

std::filesystem::path pageOr(const std::filesystem::path& page) {
  return page.empty() ? SourceDir() / "docs/recipes.md" : page;
}

}  // namespace

config::CertificateConfig RecipeEntry(const std::string& name, const std::filesystem::path& page) {
  const std::filesystem::path file = pageOr(page);
  std::optional<std::string> yaml;
  for (const Block& b : blocksOf(name, file)) {
    if (b.opening == "```yaml") {
      yaml = b.text;
      break;
    }
  }
  if (!yaml)
    throw std::runtime_error("the recipe \"" + name + "\" in " + file.string() + " has no yaml block");
  auto loaded = config::ParseCertificatesConfig(*yaml);
  if (!loaded) {
    throw std::runtime_error("the recipe \"" + name + "\" does not load: " + loaded.error().Message());
  }
  // Both the return below and Recipe take element 0, which relies on this check.
  if (loaded->Certificates.size() != 1 || loaded->Certificates[0].Installations.size() != 1) {
    throw std::runtime_error("the recipe \"" + name + "\" is not one certificate with one target");
  }
  return loaded->Certificates[0];
}

config::Installation Recipe(const std::string& name, const std::filesystem::path& page) {
  return RecipeEntry(name, page).Installations[0];
}

// `n` counts from 0 and skips yaml blocks: in a section with blocks sh, yaml, conf, `n` = 1 gives
// conf.
std::string RecipeBlock(const std::string& name, size_t n, const std::filesystem::path& page) {
  const std::filesystem::path file = pageOr(page);
  size_t seen = 0;
  for (const Block& b : blocksOf(name, file)) {
    if (b.opening == "```yaml") continue;
    if (seen++ == n) return b.text;
  }
  throw std::runtime_error("the recipe \"" + name + "\" in " + file.string() + " has no block " +
                           std::to_string(n) + " besides its yaml");
}

config::Installation WithValues(const config::Installation& recipe,
                                const std::map<std::string, std::string>& values) {
  config::Installation out = recipe;
  for (const auto& [key, value] : values) {
    // Only keys the recipe already has can be replaced, so a misspelled key, or one since removed
    // from the page, fails the test instead of being added.
    if (!recipe.Config.contains(key)) {
      throw std::runtime_error("the recipe \"" + recipe.ID + "\" has no " + key + " for the test to set");
    }
    out.Config[key] = value;
  }
  return out;
}

// A recipe with cert_path, key_path and reload throws when `host` gives only the two paths. Keys
// outside kHostBound may be left out and keep the page's value.
config::Installation ForHost(const config::Installation& recipe,
                             const std::map<std::string, std::string>& host) {
  config::Installation out = WithValues(recipe, host);
  for (std::string_view key : kHostBound) {
    if (recipe.Config.contains(std::string(key)) && !host.contains(std::string(key))) {
      throw std::runtime_error("the recipe \"" + recipe.ID + "\" has " + std::string(key) +
                               ", which the test does not set for its host");
    }
  }
  return out;
}

std::string CertificatesYaml(int64_t id, const std::vector<config::Installation>& targets) {
  config::CertificateConfig entry;
  entry.ID = id;
  entry.Installations = targets;
  return CertificatesYaml(std::vector<config::CertificateConfig>{entry});
}

// Values are quoted so that text such as "true" or "8080" stays a string when loaded. An empty key
// type and a false ReuseKey are left out.
std::string CertificatesYaml(const std::vector<config::CertificateConfig>& certificates) {
  std::string out = "certificates:\n";
  for (const config::CertificateConfig& c : certificates) {
    out += "  - id: " + std::to_string(c.ID) + "\n";
    if (!c.KeyType.empty()) out += "    key_type: " + Quoted(c.KeyType) + "\n";
    if (c.ReuseKey) out += "    reuse_key: true\n";
    out += "    installations:\n";
    for (const config::Installation& t : c.Installations) {
      out += "      - id: " + Quoted(t.ID) + "\n        type: " + Quoted(t.Type) + "\n        config:\n";
      for (const auto& [key, value] : t.Config) out += "          " + key + ": " + Quoted(value) + "\n";
    }
  }
  return out;
}

}  // namespace quendril::testing
