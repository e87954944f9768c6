// The two locks of a base directory. flock(2) locks belong to open files, not
// to processes, so one test process taking a lock twice contends with itself
// as two processes would.
#include "app/store/lock.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <utility>

#include "tests/store/store_fixture.hpp"

extern char** environ;

namespace quendril::store {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class LockTest : public testing::StoreBase {
 protected:
  void SetUp() override {
    StoreBase::SetUp();
    fs::create_directories(base_ / "config");
  }
  const std::string me = "PID " + std::to_string(::getpid());
};

// A second agent is refused at once, naming the holder; once the first lets
// go, the lock can be taken again. The locks are two empty files in data/
// that only the agent's user can open: a lock that anyone could take would
// let any local user keep the agent from starting.
TEST_F(LockTest, SecondAgentIsRefusedNamingTheHolder) {
  auto first = LockAgent();
  ASSERT_TRUE(first) << first.error().Message();
  auto second = LockAgent();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "Another agent is already running in " + base_.str() + " (" + me + ")");

  // The operation lock is another: a task or a restore still takes it.
  auto operation = LockOperation(0ms);
  ASSERT_TRUE(operation && *operation);

  *first = Lock();
  EXPECT_TRUE(LockAgent());
  EXPECT_EQ(testing::ReadTree(base_.path()),
            (testing::Tree{
                {"config/", ""}, {"data/", ""}, {"data/.agent.lock", ""}, {"data/.operation.lock", ""}}));
  for (const char* file : {"data", "data/.agent.lock", "data/.operation.lock"}) {
    struct stat st {};
    ASSERT_EQ(::stat((base_ / file).c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 077, 0u) << file << " can be opened by others";
  }
}

// A lock file that is a link (left by someone who could write data/) is not
// followed; one made with a wider mode is for the owner alone again.
TEST_F(LockTest, LockFilesAreNeverLinksAndForTheOwnerAlone) {
  fs::create_directories(base_ / "data");
  testing::WriteFile(base_ / "elsewhere", "");
  fs::create_symlink(base_ / "elsewhere", base_ / "data/.agent.lock");
  auto agent = LockAgent();
  ASSERT_FALSE(agent);
  EXPECT_EQ(agent.error().Message(),
            "lock " + base_.str() + "/data/.agent.lock: too many levels of symbolic links");

  testing::WriteFile(base_ / "data/.operation.lock", "", 0644);
  auto operation = LockOperation(0ms);
  ASSERT_TRUE(operation && *operation);
  struct stat st {};
  ASSERT_EQ(::stat((base_ / "data/.operation.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A lock file that is not a regular file of the agent's with one name (left
// by someone who could write data/) is refused at once with one line naming
// it, by the agent lock, a one-time operation lock and the kept one alike:
// never a wait on a FIFO, never a change to the file that a second name
// leads to.
TEST_F(LockTest, ALockFileThatIsNotTheAgentsIsRefusedAtOnce) {
  fs::create_directories(base_ / "data");
  const std::string tail = "; the agent uses only a regular file of its own there";
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::string why;
  };
  const Case cases[] = {
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "a FIFO" + tail},
      {"a second name of another file",
       [&](const fs::path& p) { fs::create_hard_link(base_ / "shared.conf", p); },
       "it has 2 names (hard links)" + tail},
      {"a directory", [](const fs::path& p) { fs::create_directory(p); }, "is a directory"},
  };
  using Taker = std::function<Result<bool>()>;
  KeptOperationLock kept;
  const std::pair<const char*, Taker> takers[] = {
      {".agent.lock",
       [] {
         auto l = LockAgent();
         return l ? Result<bool>(true) : Fail(l.error());
       }},
      {".operation.lock",
       [] {
         auto l = LockOperation(10s);
         return l ? Result<bool>(l->has_value()) : Fail(l.error());
       }},
      {".operation.lock",
       [&] {
         auto l = kept.Take(std::nullopt);
         return l ? Result<bool>(l->has_value()) : Fail(l.error());
       }},
  };
  for (const Case& c : cases) {
    for (const auto& [name, take] : takers) {
      SCOPED_TRACE(std::string(c.what) + " as " + name);
      const fs::path lock = base_ / "data" / name;
      fs::remove_all(lock);
      testing::WriteFile(base_ / "shared.conf", "x", 0644);
      c.make(lock);
      const auto start = std::chrono::steady_clock::now();
      auto taken = take();
      ASSERT_FALSE(taken);
      EXPECT_EQ(taken.error().Message(), "lock " + lock.string() + ": " + c.why);
      EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the bound of 10 s was waited out";
      EXPECT_EQ(testing::FileMode(base_ / "shared.conf"), 0644u);
      fs::remove_all(lock);
    }
  }
  // Once the stray file is gone, the kept lock makes its file and takes it.
  auto taken = kept.Take(std::nullopt);
  ASSERT_TRUE(taken && *taken) << (taken ? "not taken" : taken.error().Message());
}

// The kept operation lock is taken and let go on the one open file; while it
// is held, a one-time lock (another command) waits, and once let go takes it.
// When the file's name comes to lead to another file (someone removed it),
// the kept lock follows the name, so that both lock the same file again.
TEST_F(LockTest, TheKeptOperationLockExcludesOthersAndFollowsItsName) {
  KeptOperationLock kept;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "the file made at the first take" : "after the file was removed");
    auto held = kept.Take(0ms);
    ASSERT_TRUE(held && *held) << (held ? "not taken" : held.error().Message());
    auto other = LockOperation(0ms);
    ASSERT_TRUE(other);
    EXPECT_FALSE(other->has_value()) << "a second writer took the lock while the kept one held it";
    *held = std::nullopt;
    auto after = LockOperation(0ms);
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->has_value()) << "the kept lock was not let go";
    fs::remove(base_ / "data/.operation.lock");
  }
}

// While the operation lock is held, a bounded wait tells who holds it (the
// running agent, when that process holds the agent lock too) and gives up
// after its bound; an unbounded one, or a bounded one whose holder lets go
// meanwhile, ends with the lock.
TEST_F(LockTest, OperationWaitsTellsWhoAndGivesUpAfterItsBound) {
  struct Case {
    const char* name;
    bool agentToo;                                  // the holder holds the agent lock as well
    std::optional<std::chrono::milliseconds> wait;  // empty: no bound
    bool letGo;                                     // the holder lets go once the wait is told
    bool taken;
  };
  const Case cases[] = {
      {"another command, bounded, kept", false, 100ms, false, false},
      {"the agent's task, bounded, kept", true, 100ms, false, false},
      {"bounded, let go", true, 30s, true, true},
      {"no bound, let go", false, std::nullopt, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Lock> agent;
    if (c.agentToo) agent = std::move(*LockAgent());
    auto holder = LockOperation(0ms);
    ASSERT_TRUE(holder && *holder);

    std::vector<Holder> told;
    const auto start = std::chrono::steady_clock::now();
    auto r = LockOperation(c.wait, [&](const Holder& h) {
      told.push_back(h);
      if (c.letGo) **holder = Lock();
    });
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->has_value(), c.taken);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].pid, ::getpid());
    EXPECT_EQ(told[0].agent, c.agentToo);
    if (!c.taken) {
      EXPECT_GE(took, *c.wait);
    }
  }
}

// Whether `pid` came to hold no descriptor of a lock file before `deadline`.
bool WaitUntilNoLockIsOpenIn(pid_t pid, std::chrono::seconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
  for (;;) {
    bool open = false;
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator(fds, ec)) {
      std::error_code gone;
      const std::string target = fs::read_symlink(fd.path(), gone).string();
      open = open || target.ends_with(".lock");
    }
    if (!ec && !open) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::yield();
  }
}

// A program the lock holder starts (a reload that leaves a daemon behind)
// does not keep the lock once the holder lets go.
TEST_F(LockTest, ProgramsStartedDoNotInheritTheLocks) {
  auto agent = LockAgent();
  auto operation = LockOperation(0ms);
  ASSERT_TRUE(agent && operation && *operation);
  pid_t child = 0;
  const char* argv[] = {"sleep", "60", nullptr};
  ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  // posix_spawn returns once the child's exec has begun, before the kernel
  // has closed the child's close-on-exec descriptors: until then its copies
  // still hold the locks. The test waits for the program to be under way
  // with none of them, which is the state a reload runs in.
  ASSERT_TRUE(WaitUntilNoLockIsOpenIn(child, 10s));
  *agent = Lock();
  **operation = Lock();
  EXPECT_TRUE(LockAgent()) << "the agent lock stayed with the started program";
  auto again = LockOperation(0ms);
  EXPECT_TRUE(again && *again) << "the operation lock stayed with the started program";
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

// A lock that cannot be made is an error that names where, never a run
// without the lock.
TEST_F(LockTest, ALockThatCannotBeMadeIsAnError) {
  paths::Init((base_ / "gone").string());
  auto agent = LockAgent();
  ASSERT_FALSE(agent);
  EXPECT_EQ(agent.error().Message(), "lock " + base_.str() + "/gone/data: no such file or directory");
  auto operation = LockOperation(0ms);
  ASSERT_FALSE(operation);
  EXPECT_EQ(operation.error().Message(), "lock " + base_.str() + "/gone/data: no such file or directory");
}

}  // namespace
}  // namespace quendril::store
