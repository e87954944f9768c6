/*
 * Cleans and joins paths purely as text, and builds the agent's configuration paths on a base
 * directory held in one file-local string. Init has to run first: until then Join drops the empty
 * base, and the result is relative, such as "config/.env". Only Exists asks the file system
 * anything.
 */
#include "app/paths/paths.hpp"

#include <sys/stat.h>

#include <vector>

#include "app/utils/file/file.hpp"

namespace quendril::paths {
namespace {
std::string baseDir;  // written once by start-up, read-only afterwards
}

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    // A ".." cancels the element before it. With none left, a rooted path drops it and a relative
    // one keeps it: "/../a" gives "/a", "a/../../b" gives "../b".
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string Join(std::initializer_list<std::string_view> elements) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elements) {
    if (e.empty()) continue;
    if (any) joined += '/';
    joined += e;
    any = true;
  }
  // Clean would turn an empty text into ".", so the case without elements is answered before it.
  return any ? Clean(joined) : std::string();
}

std::string Dir(std::string_view path) {
  size_t slash = path.rfind('/');
  // The slash stays in the part handed to Clean, so "/a" gives "/" and not "."; a path without a
  // slash gives ".".
  return Clean(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
}

void Init(std::string dir) { baseDir = std::move(dir); }
const std::string& BaseDir() { return baseDir; }

std::string ConfigDir() { return Join({baseDir, "config"}); }
std::string Env() { return Join({baseDir, "config/.env"}); }
std::string CertConfigYaml() { return Join({baseDir, "config/certificates.yaml"}); }

bool Exists(std::string_view basePath, std::string_view rel) {
  std::string path = Join({basePath, rel});
  // stat reads only up to a NUL byte and would examine a different, shorter path.
  if (!PathUsable(path)) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace quendril::paths
