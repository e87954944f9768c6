// The two locks of a base directory. flock(2) locks belong to open files, not
// to processes, so one test process taking a lock twice contends with itself
// as two processes would.
#include "app/store/lock.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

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
// go, the lock can be taken again. Nothing is left in the base directory.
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
  EXPECT_EQ(testing::ReadTree(base_.path()), (testing::Tree{{"config/", ""}}));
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

// A program the lock holder starts (a reload that leaves a daemon behind)
// does not keep the lock once the holder lets go.
TEST_F(LockTest, ProgramsStartedDoNotInheritTheLocks) {
  auto agent = LockAgent();
  auto operation = LockOperation(0ms);
  ASSERT_TRUE(agent && operation && *operation);
  pid_t child = 0;
  const char* argv[] = {"sleep", "60", nullptr};
  ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  *agent = Lock();
  **operation = Lock();
  EXPECT_TRUE(LockAgent()) << "the agent lock stayed with the started program";
  auto again = LockOperation(0ms);
  EXPECT_TRUE(again && *again) << "the operation lock stayed with the started program";
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

// A directory that cannot be opened is an error that names it, never a run
// without the lock.
TEST_F(LockTest, ADirectoryThatCannotBeOpenedIsAnError) {
  fs::remove(base_ / "config");
  auto operation = LockOperation(0ms);
  ASSERT_FALSE(operation);
  EXPECT_EQ(operation.error().Message(), "lock " + base_.str() + "/config: no such file or directory");
  paths::Init((base_ / "gone").string());
  auto agent = LockAgent();
  ASSERT_FALSE(agent);
  EXPECT_EQ(agent.error().Message(), "lock " + base_.str() + "/gone: no such file or directory");
}

}  // namespace
}  // namespace quendril::store
