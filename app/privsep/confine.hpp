#pragma once

#include <sys/types.h>

#include <span>
#include <string>

#include "app/utils/error/error.hpp"

// Turning the calling process, root until now, into the network part for good:
// the unprivileged user, no capability in any set, no way back to root, not
// dumpable, no_new_privs, writes only under its own folder, and a filter of
// the system calls it may make.
namespace quendril::privsep {

// The system user the network part runs as. Debian's rule for a package's new
// system user is a name beginning with "_", which no locally made account has.
inline constexpr const char* kUser = "_quendril";

struct Account {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
};

// The user `name` as the system's user database has it (looked up by name,
// once, before the split); refused when it is root or its group is root's.
Result<Account> LookUp(const std::string& name);

// What Confine could apply beyond what it always applies.
struct Confined {
  // The Landlock ABI that bounds the writes to `stateDir`; 0 when the kernel
  // has none, and then the user's file permissions alone bound them.
  int landlockAbi = 0;
};

// Confines the calling process, which must be root and have one thread:
// every descriptor but 0, 1, 2 and `keep` closed; capabilities dropped from
// the bounding set, the ambient set and (by the change of user) the others;
// the supplementary groups cleared, then the group and the user set (real,
// effective and saved) to `account`'s, and checked that none of them can be
// set back to root; not dumpable; no_new_privs; writes (and running
// programs) refused outside `stateDir` (none when empty) where the kernel
// has Landlock; then the system-call filter (LoadFilter). Any step that fails
// fails the whole: the caller must not go on as the network part.
Result<Confined> Confine(const Account& account, const std::string& stateDir, std::span<const int> keep);

// The system-call filter of the network part: what libcurl and OpenSSL,
// name resolution, threads, printing and the channel need. Anything else fails
// with EPERM, but for the calls that start a program, which end the process.
Result<void> LoadFilter();

}  // namespace quendril::privsep
