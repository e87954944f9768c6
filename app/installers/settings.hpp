#pragma once

#include <string>
#include <string_view>

#include "app/config/types.hpp"

namespace quendril::installers {

// The keys of a target's `config`, each spelt once: the kinds' rows
// (kinds.cpp) list them and whatever reads a setting names it by these.
namespace keys {
inline constexpr std::string_view kKeyPath = "key_path";
inline constexpr std::string_view kFullChainPath = "fullchain_path";
inline constexpr std::string_view kCertPath = "cert_path";
inline constexpr std::string_view kChainPath = "chain_path";
inline constexpr std::string_view kPath = "path";
inline constexpr std::string_view kPasswordFile = "password_file";
inline constexpr std::string_view kAlias = "alias";
inline constexpr std::string_view kReload = "reload";
inline constexpr std::string_view kRollback = "rollback";
inline constexpr std::string_view kVerify = "verify";
inline constexpr std::string_view kTest = "test";
inline constexpr std::string_view kOwner = "owner";
inline constexpr std::string_view kGroup = "group";
inline constexpr std::string_view kKeyMode = "key_mode";
inline constexpr std::string_view kCertMode = "cert_mode";
inline constexpr std::string_view kSite = "site";
inline constexpr std::string_view kHostname = "hostname";
}  // namespace keys

// A setting of an installation; a missing key, or no settings at all, reads as "".
inline std::string Setting(const config::Installation& installConf, std::string_view key) {
  auto it = installConf.Config.find(std::string(key));
  return it == installConf.Config.end() ? "" : it->second;
}

}  // namespace quendril::installers
