#pragma once

// The recipes of docs/recipes.md as the real-server tests run them.
//
// A recipe's certificates.yaml block is read with the agent's own loader. A
// test then gives what belongs to its host (the paths, its server's
// commands, the port; the service's user where the test's host has another)
// and takes every other setting from the page: the type, the modes, the
// rollback. A value given for a key the recipe does not have, or a host-bound
// key of the recipe that the test leaves as written, throws: the page and the
// test cannot part without a test failing.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/config/types.hpp"

namespace quendril::testing {

// The top of the checkout this build was made from.
std::filesystem::path SourceDir();

// The certificate of the recipe whose heading begins "## NAME" in `page`
// (docs/recipes.md when not given): the first yaml block under it, which
// must hold one certificate with one installation.
config::CertificateConfig RecipeEntry(const std::string& name, const std::filesystem::path& page = {});

// That certificate's one target.
config::Installation Recipe(const std::string& name, const std::filesystem::path& page = {});

// The text of the `n`th code block under the recipe's heading that is not its
// yaml (from 0): the server's own configuration that the recipe shows.
std::string RecipeBlock(const std::string& name, size_t n, const std::filesystem::path& page = {});

// The recipe's target with `values` in place of its own; every key of
// `values` must be one of the recipe's. For a host that is the one the page
// was written for (a Debian system with the servers' own packages).
config::Installation WithValues(const config::Installation& recipe,
                                const std::map<std::string, std::string>& values);

// WithValues for another host: every key of the recipe that names a file, a
// command or an address must be in `host`.
config::Installation ForHost(const config::Installation& recipe,
                             const std::map<std::string, std::string>& host);

// certificates.yaml text with one certificate, `id`, and these targets.
std::string CertificatesYaml(int64_t id, const std::vector<config::Installation>& targets);

// certificates.yaml text with these certificates, in this order.
std::string CertificatesYaml(const std::vector<config::CertificateConfig>& certificates);

}  // namespace quendril::testing
