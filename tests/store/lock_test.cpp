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
#include <thread>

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
