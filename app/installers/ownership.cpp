/*
 * Turns a target's owner, group and mode settings into numeric ids and permission bits, and hands
 * them to a fresh file. The same checks serve two callers: the Problem functions return a
 * complaint about one value, while FileRightsOf reads the settings of a target and stops at the
 * first bad one with the same wording plus the value given. Names are resolved against the host's
 * user and group databases on each call, and nothing is cached. GiveRights then picks which of the
 * two modes a destination gets.
 */
#include "app/installers/ownership.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "app/installers/settings.hpp"

namespace quendril::installers {
namespace {

// The uid of user `name`; an empty text when there is none, else the lookup's failure.
Result<uid_t> userId(const std::string& name) {
  if (name.find('\0') != std::string::npos) return Fail(Error(""));  // never a shorter name's user
  // Backs the strings that pw points into. Only the numeric uid leaves the function, so nothing
  // outlives the buffer; an entry too large for it comes back as ERANGE and is told as a failed
  // lookup.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  const int err = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
  if (found != nullptr) return pw.pw_uid;
  // A missing user shows up as 0 with no entry or as ENOENT. Both become an empty message, which
  // notFound reads as "no such name" rather than a broken lookup.
  return Fail(Error(err == 0 || err == ENOENT ? "" : ErrnoText(err)));
}

Result<gid_t> groupId(const std::string& name) {
  if (name.find('\0') != std::string::npos) return Fail(Error(""));
  std::vector<char> buf(16384);
  group gr{};
  group* found = nullptr;
  const int err = ::getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found);
  if (found != nullptr) return gr.gr_gid;
  return Fail(Error(err == 0 || err == ENOENT ? "" : ErrnoText(err)));
}

// Permission bits as an operator writes them ("640", "0640"); nothing for any
// other text. Special bits have no use on a certificate or a key.
std::optional<mode_t> parseMode(const std::string& text) {
  std::string digits = text;
  // Only a leading zero is dropped, so "1640" keeps four digits and is refused below.
  if (digits.size() == 4 && digits[0] == '0') digits.erase(0, 1);
  if (digits.size() != 3) return std::nullopt;
  mode_t mode = 0;
  for (char c : digits) {
    if (c < '0' || c > '7') return std::nullopt;
    // "640" goes 6, then 6*8+4 = 52, then 52*8+0 = 416, which is octal 0640.
    mode = mode * 8 + static_cast<mode_t>(c - '0');
  }
  return mode;
}

std::string modeProblem(std::string_view key, const std::string& value) {
  // Tests that a mode was parsed, not that it is nonzero: "000" passes.
  if (parseMode(value)) return "";
  return std::string(key) + " must be octal permission bits such as 0640";
}

// Why a lookup found no user (or group) by that name.
std::string notFound(std::string_view key, std::string_view what, const Error& lookup) {
  if (lookup.Message().empty())
    return std::string(key) + " must name a " + std::string(what) + " of this host";
  return std::string(key) + ": the " + std::string(what) + " cannot be looked up (" + lookup.Message() + ")";
}

}  // namespace

std::string OwnerProblem(const std::string& value) {
  auto id = userId(value);
  return id ? "" : notFound(keys::kOwner, "user", id.error());
}

std::string GroupProblem(const std::string& value) {
  auto id = groupId(value);
  return id ? "" : notFound(keys::kGroup, "group", id.error());
}

std::string KeyModeProblem(const std::string& value) {
  // Returning here on a malformed value is what lets the parsed mode be dereferenced below. There
  // 0640 passes, while 0644 leaves 4 under the mask and is refused.
  if (std::string why = modeProblem(keys::kKeyMode, value); !why.empty()) return why;
  // The group is how a server that drops root is let in; everyone else never is.
  if ((*parseMode(value) & 0007) != 0)
    return std::string(keys::kKeyMode) +
           " must give others than the owner and group no access to the private key";
  return "";
}

std::string CertModeProblem(const std::string& value) { return modeProblem(keys::kCertMode, value); }

Result<FileRights> FileRightsOf(const config::Installation& target) {
  auto refuse = [&](std::string_view key, const std::string& why) {
    return Fail(Error(why + ", not \"" + Setting(target, key) + "\""));
  };
  FileRights rights;
  // An empty setting counts as unset: it is not looked up, and its field stays without a value.
  if (const std::string name = Setting(target, keys::kOwner); !name.empty()) {
    auto id = userId(name);
    if (!id) return refuse(keys::kOwner, notFound(keys::kOwner, "user", id.error()));
    rights.owner = *id;
  }
  if (const std::string name = Setting(target, keys::kGroup); !name.empty()) {
    auto id = groupId(name);
    if (!id) return refuse(keys::kGroup, notFound(keys::kGroup, "group", id.error()));
    rights.group = *id;
  }
  if (const std::string mode = Setting(target, keys::kKeyMode); !mode.empty()) {
    if (std::string why = KeyModeProblem(mode); !why.empty()) return refuse(keys::kKeyMode, why);
    // Stored as an optional; the check above has already shown that it parses.
    rights.keyMode = parseMode(mode);
  }
  if (const std::string mode = Setting(target, keys::kCertMode); !mode.empty()) {
    if (std::string why = CertModeProblem(mode); !why.empty()) return refuse(keys::kCertMode, why);
    rights.certMode = parseMode(mode);
  }
  return rights;
}

Result<void> GiveRights(file::Replacement& fresh, const Destination& destination, const FileRights& rights) {
  // Owner and group apply to every destination alike, and only the mode depends on whether the
  // file holds a key.
  return fresh.SetOwnership(rights.owner, rights.group,
                            destination.holdsKey ? rights.keyMode : rights.certMode);
}

}  // namespace quendril::installers
