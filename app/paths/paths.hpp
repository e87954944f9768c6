#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

// The base directory (the directory of the agent's executable) and the paths
// built on it. Every file the agent reads or writes hangs off the base
// directory, never off the working directory; the store spells its own under
// data/ (app/store/layout.hpp).
namespace quendril::paths {

// Lexically cleans a path: doubled separators, "." and ".." elements removed;
// an empty path becomes ".".
std::string Clean(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result; "" when all are empty.
std::string Join(std::initializer_list<std::string_view> elements);

// The directory part of a path (everything before the last element), cleaned.
std::string Dir(std::string_view path);

// Sets the base directory. Called once by start-up.
void Init(std::string dir);
const std::string& BaseDir();

std::string ConfigDir();       // config
std::string Env();             // config/.env
std::string CertConfigYaml();  // config/certificates.yaml

// True when the entry at basePath/rel can be examined (symbolic links followed).
// Any failure, a dangling link or a path holding a NUL byte included, gives false.
bool Exists(std::string_view basePath, std::string_view rel);

}  // namespace quendril::paths
