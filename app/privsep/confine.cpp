#include "app/privsep/confine.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/landlock.h>
#include <linux/securebits.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <vector>

#include "app/utils/fd/fd.hpp"

namespace quendril::privsep {
namespace {

// Landlock's later rights and attributes, by their values in the kernel's
// stable interface; the system's headers may be older than the kernel.
constexpr uint64_t kLandlockRefer = 1ULL << 13;     // ABI 2
constexpr uint64_t kLandlockTruncate = 1ULL << 14;  // ABI 3
constexpr uint64_t kLandlockBindTCP = 1ULL << 0;    // ABI 4, net
constexpr uint64_t kScopeAbstractUnix = 1ULL << 0;  // ABI 6
constexpr uint64_t kScopeSignal = 1ULL << 1;        // ABI 6

struct RulesetAttr {
  uint64_t fs;
  uint64_t net;
  uint64_t scoped;
};

struct __attribute__((packed)) PathBeneath {
  uint64_t allowed;
  int32_t parentFd;
};

Error sysError(const std::string& what) { return Error(what + ": " + ErrnoText(errno), errno); }

// Closes every descriptor from `from` up to (not including) `to`.
void closeRange(unsigned from, unsigned to) {
  if (from >= to) return;
  if (::syscall(SYS_close_range, from, to - 1, 0) == 0) return;
  // Kernels before 5.9: the ones open, as the process lists them.
  std::vector<int> open;
  if (DIR* d = ::opendir("/proc/self/fd"); d != nullptr) {
    while (dirent* e = ::readdir(d)) {
      const int fd = std::atoi(e->d_name);
      if (e->d_name[0] != '.' && fd != ::dirfd(d) && static_cast<unsigned>(fd) >= from &&
          static_cast<unsigned>(fd) < to)
        open.push_back(fd);
    }
    ::closedir(d);
  }
  for (int fd : open) ::close(fd);
}

// Every descriptor but standard input, output and error and `keep`: one that
// root opened for writing would let the new user write where it may not.
void closeOthers(std::span<const int> keep) {
  std::vector<unsigned> kept;
  for (int fd : keep) {
    if (fd > 2) kept.push_back(static_cast<unsigned>(fd));
  }
  std::sort(kept.begin(), kept.end());
  unsigned from = 3;
  for (unsigned fd : kept) {
    closeRange(from, fd);
    from = fd + 1;
  }
  closeRange(from, UINT_MAX);
}

bool holds(int cap) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  return (data[cap / 32].effective & (1U << (cap % 32))) != 0;
}

bool noCapabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  for (const auto& d : data) {
    if (d.effective != 0 || d.permitted != 0 || d.inheritable != 0) return false;
  }
  return true;
}

// Whether the user can be made root again by any of the calls that would do it.
bool rootRegained() {
  if (::setuid(0) == 0 || ::seteuid(0) == 0 || ::setresuid(0, 0, 0) == 0) return true;
  if (::setgid(0) == 0 || ::setegid(0) == 0 || ::setresgid(0, 0, 0) == 0) return true;
  const gid_t root = 0;
  return ::setgroups(1, &root) == 0;
}

Result<void> becomeUser(const Account& a) {
  // Without CAP_SETPCAP (a unit that took it away) the bounding set stays as
  // given; no_new_privs and the filter keep a program that a file
  // capability would raise from starting anyway.
  if (holds(CAP_SETPCAP)) {
    for (int cap = 0; ::prctl(PR_CAPBSET_READ, cap, 0, 0, 0) >= 0; ++cap) {
      if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) return Fail(sysError("drop a capability"));
    }
    // Root's special standing is off and stays off, and so is keeping the
    // capabilities across the change of user.
    const unsigned long bits = SECBIT_NOROOT | SECBIT_NOROOT_LOCKED | SECBIT_NO_SETUID_FIXUP_LOCKED |
                               SECBIT_KEEP_CAPS_LOCKED | SECBIT_NO_CAP_AMBIENT_RAISE |
                               SECBIT_NO_CAP_AMBIENT_RAISE_LOCKED;
    if (::prctl(PR_SET_SECUREBITS, bits, 0, 0, 0) != 0) return Fail(sysError("set the secure bits"));
  }
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
    return Fail(sysError("clear the ambient capabilities"));
  if (::setgroups(0, nullptr) != 0) return Fail(sysError("clear the supplementary groups"));
  if (::setresgid(a.gid, a.gid, a.gid) != 0) return Fail(sysError("set the group"));
  if (::setresuid(a.uid, a.uid, a.uid) != 0) return Fail(sysError("set the user"));
  // The change of user empties the permitted and effective sets; the
  // inheritable one stays unless emptied.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[2]{};
  if (::syscall(SYS_capset, &header, none) != 0) return Fail(sysError("clear the capabilities"));

  uid_t ru, eu, su;
  gid_t rg, eg, sg;
  if (::getresuid(&ru, &eu, &su) != 0 || ::getresgid(&rg, &eg, &sg) != 0 || ru != a.uid || eu != a.uid ||
      su != a.uid || rg != a.gid || eg != a.gid || sg != a.gid || ::getgroups(0, nullptr) != 0)
    return Fail(Error("the user and groups are not the ones set"));
  if (rootRegained()) return Fail(Error("root could be regained after the change of user"));
  if (!noCapabilities()) return Fail(Error("a capability is left after the change of user"));
  return {};
}

// Writes, and starting programs, refused outside `stateDir`. Reading stays as
// the file permissions have it (the system's trusted roots, resolv.conf).
Result<int> restrictWrites(const std::string& stateDir) {
  const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi < 0) {
    if (errno == ENOSYS || errno == EOPNOTSUPP) return 0;
    return Fail(sysError("ask for Landlock"));
  }
  uint64_t writes = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                    LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR |
                    LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_SOCK |
                    LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
                    LANDLOCK_ACCESS_FS_MAKE_SYM;
  if (abi >= 2) writes |= kLandlockRefer;
  if (abi >= 3) writes |= kLandlockTruncate;
  RulesetAttr attr{writes | LANDLOCK_ACCESS_FS_EXECUTE, 0, 0};
  size_t size = sizeof attr.fs;
  // No TCP port to listen on: the network part only connects.
  if (abi >= 4) {
    attr.net = kLandlockBindTCP;
    size = offsetof(RulesetAttr, scoped);
  }
  // No abstract socket of a process outside, no signal to one.
  if (abi >= 6) {
    attr.scoped = kScopeAbstractUnix | kScopeSignal;
    size = sizeof attr;
  }
  Fd ruleset(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, size, 0)));
  if (ruleset.Get() < 0) return Fail(sysError("make the Landlock rules"));
  if (!stateDir.empty()) {
    Fd dir(::open(stateDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir.Get() < 0) return Fail(PathError("open", stateDir, errno));
    PathBeneath rule{writes, dir.Get()};
    if (::syscall(SYS_landlock_add_rule, ruleset.Get(), LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0)
      return Fail(sysError("let " + stateDir + " be written"));
  }
  if (::syscall(SYS_landlock_restrict_self, ruleset.Get(), 0) != 0) return Fail(sysError("apply Landlock"));
  return static_cast<int>(abi);
}

}  // namespace

Result<Account> LookUp(const std::string& name) {
  std::vector<char> buffer(16 << 10);
  passwd pw{};
  passwd* found = nullptr;
  int err;
  while ((err = ::getpwnam_r(name.c_str(), &pw, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (1u << 20))
    buffer.resize(buffer.size() * 2);
  if (err != 0) return Fail(Error("look up the user " + name + ": " + ErrnoText(err), err));
  if (found == nullptr) return Fail(Error("no user " + name + " on this host"));
  if (pw.pw_uid == 0 || pw.pw_gid == 0)
    return Fail(Error("the user " + name + " is root or in root's group"));
  return Account{name, pw.pw_uid, pw.pw_gid};
}

Result<Confined> Confine(const Account& account, const std::string& stateDir, std::span<const int> keep) {
  closeOthers(keep);
  if (auto r = becomeUser(account); !r) return Fail(r.error());
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return Fail(sysError("make the process not dumpable"));
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return Fail(sysError("set no_new_privs"));
  auto abi = restrictWrites(stateDir);
  if (!abi) return Fail(abi.error());
  if (auto r = LoadFilter(); !r) return Fail(r.error());
  return Confined{*abi};
}

}  // namespace quendril::privsep
