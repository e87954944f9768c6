#pragma once

#include <string>

#include "app/config/types.hpp"

namespace quendril::installers {

// A setting of an installation; a missing key, or no settings at all, reads as "".
inline std::string Setting(const config::Installation& installConf, const std::string& key) {
  auto it = installConf.Config.find(key);
  return it == installConf.Config.end() ? "" : it->second;
}

}  // namespace quendril::installers
