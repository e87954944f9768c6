// The network part's system-call filter, built with libseccomp: it resolves
// each call's number for the architecture it runs on (the same list serves
// amd64 and arm64), refuses the other ABIs of the machine (x32, i386) that a
// filter written by hand must remember, and compares 64-bit arguments whole.

#include <errno.h>
#include <linux/netlink.h>
#include <linux/sched.h>
#include <netinet/in.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "app/privsep/confine.hpp"

namespace quendril::privsep {
namespace {

// Calls allowed whatever their arguments. Writing is bounded by the user and
// Landlock, not here; names an architecture lacks are skipped.
constexpr const char* kAllowed[] = {
    // descriptors, files and folders
    "read",
    "write",
    "readv",
    "writev",
    "pread64",
    "pwrite64",
    "preadv",
    "pwritev",
    "close",
    "lseek",
    "_llseek",
    "fstat",
    "fstat64",
    "newfstatat",
    "fstatat64",
    "stat",
    "stat64",
    "lstat",
    "lstat64",
    "statx",
    "statfs",
    "fstatfs",
    "open",
    "openat",
    "access",
    "faccessat",
    "faccessat2",
    "readlink",
    "readlinkat",
    "getdents64",
    "fcntl",
    "fcntl64",
    "dup",
    "dup2",
    "dup3",
    "pipe",
    "pipe2",
    "eventfd2",
    "mkdir",
    "mkdirat",
    "unlink",
    "unlinkat",
    "rename",
    "renameat",
    "renameat2",
    "fsync",
    "fdatasync",
    "ftruncate",
    "fchmod",
    "flock",
    "umask",
    "getcwd",
    // memory
    "mmap",
    "mmap2",
    "munmap",
    "mprotect",
    "mremap",
    "brk",
    "madvise",
    // threads, signals, time
    "futex",
    "futex_time64",
    "set_robust_list",
    "get_robust_list",
    "rseq",
    "set_tid_address",
    "gettid",
    "getpid",
    "getppid",
    "rt_sigaction",
    "rt_sigprocmask",
    "rt_sigreturn",
    "rt_sigtimedwait",
    "rt_sigtimedwait_time64",
    "sigaltstack",
    "sched_yield",
    "sched_getaffinity",
    "exit",
    "exit_group",
    "restart_syscall",
    "nanosleep",
    "clock_nanosleep",
    "clock_nanosleep_time64",
    "clock_gettime",
    "clock_gettime64",
    "clock_getres",
    "gettimeofday",
    "time",
    "getrandom",
    // what the process is and may use
    "uname",
    "sysinfo",
    "getrlimit",
    "prlimit64",
    "getrusage",
    "getuid",
    "geteuid",
    "getgid",
    "getegid",
    "getresuid",
    "getresgid",
    "getgroups",
    // sockets already made: connecting, not listening
    "connect",
    "bind",
    "getsockname",
    "getpeername",
    "setsockopt",
    "getsockopt",
    "sendto",
    "recvfrom",
    "sendmsg",
    "recvmsg",
    "sendmmsg",
    "recvmmsg",
    "shutdown",
    // waiting
    "poll",
    "ppoll",
    "ppoll_time64",
    "select",
    "_newselect",
    "pselect6",
    "pselect6_time64",
    "epoll_create",
    "epoll_create1",
    "epoll_ctl",
    "epoll_wait",
    "epoll_pwait",
    "epoll_pwait2",
    // the end of the host part
    "wait4",
    "waitid",
};

// Terminal questions (isatty, the width) and the non-blocking switch; never
// TIOCSTI, which would type into the terminal of whoever runs the agent.
constexpr unsigned long kIoctls[] = {TCGETS, TIOCGWINSZ, FIONREAD, FIONBIO, FIOCLEX};

constexpr unsigned long kNewNamespaces =
    CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET;

using Context = std::unique_ptr<void, void (*)(scmp_filter_ctx)>;

Error failed(const std::string& what, int rc) {
  return Error("seccomp: " + what + ": " + ErrnoText(-rc), -rc);
}

}  // namespace

Result<void> LoadFilter() {
  Context ctx(seccomp_init(SCMP_ACT_ERRNO(EPERM)), seccomp_release);
  if (!ctx) return Fail(Error("seccomp: no filter could be made"));
  // A call through another ABI than the executable's own is no call of the
  // agent's: the process ends.
  if (int rc = seccomp_attr_set(ctx.get(), SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS); rc != 0)
    return Fail(failed("the action for other ABIs", rc));
  auto add = [&](uint32_t action, const char* name, unsigned count, const scmp_arg_cmp* cmp) -> Result<void> {
    const int nr = seccomp_syscall_resolve_name(name);
    if (nr == __NR_SCMP_ERROR) return {};
    if (int rc = seccomp_rule_add_array(ctx.get(), action, nr, count, cmp); rc != 0 && rc != -EEXIST)
      return Fail(failed(name, rc));
    return {};
  };
  for (const char* name : kAllowed) {
    if (auto r = add(SCMP_ACT_ALLOW, name, 0, nullptr); !r) return r;
  }
  // New sockets for the server, the resolver and the system's name services
  // (local sockets), and the route netlink that getaddrinfo asks which
  // address families the host has.
  for (int family : {AF_UNIX, AF_INET, AF_INET6}) {
    const scmp_arg_cmp cmp[] = {SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(family))};
    if (auto r = add(SCMP_ACT_ALLOW, "socket", 1, cmp); !r) return r;
  }
  {
    const scmp_arg_cmp cmp[] = {SCMP_A0(SCMP_CMP_EQ, AF_NETLINK), SCMP_A2(SCMP_CMP_EQ, NETLINK_ROUTE)};
    if (auto r = add(SCMP_ACT_ALLOW, "socket", 2, cmp); !r) return r;
    const scmp_arg_cmp pair[] = {SCMP_A0(SCMP_CMP_EQ, AF_UNIX)};
    if (auto r = add(SCMP_ACT_ALLOW, "socketpair", 1, pair); !r) return r;
  }
  // Threads, and nothing else clone makes: no process, no namespace. clone3
  // hides its flags behind a pointer, so the C library is told it is missing
  // and falls back to clone.
  {
    const scmp_arg_cmp cmp[] = {
        SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD | CLONE_VM | kNewNamespaces, CLONE_THREAD | CLONE_VM)};
    if (auto r = add(SCMP_ACT_ALLOW, "clone", 1, cmp); !r) return r;
    if (auto r = add(SCMP_ACT_ERRNO(ENOSYS), "clone3", 0, nullptr); !r) return r;
  }
  for (unsigned long request : kIoctls) {
    const scmp_arg_cmp cmp[] = {SCMP_A1(SCMP_CMP_MASKED_EQ, 0xffffffffUL, request)};
    if (auto r = add(SCMP_ACT_ALLOW, "ioctl", 1, cmp); !r) return r;
  }
  for (int option : {PR_SET_NAME, PR_GET_NAME}) {
    const scmp_arg_cmp cmp[] = {SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(option))};
    if (auto r = add(SCMP_ACT_ALLOW, "prctl", 1, cmp); !r) return r;
  }
  // A signal to one of its own threads (abort, pthread_kill), to no one else.
  {
    const scmp_arg_cmp cmp[] = {SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(::getpid()))};
    if (auto r = add(SCMP_ACT_ALLOW, "tgkill", 1, cmp); !r) return r;
  }
  // The network part never starts a program: one that tries runs code that is
  // not the agent's. Refused, it would go on unseen; ended, the host part
  // follows, the service manager sees a failure and the kernel logs the call.
  for (const char* name : {"execve", "execveat"}) {
    if (auto r = add(SCMP_ACT_KILL_PROCESS, name, 0, nullptr); !r) return r;
  }
  if (int rc = seccomp_load(ctx.get()); rc != 0) return Fail(failed("load the filter", rc));
  return {};
}

}  // namespace quendril::privsep
