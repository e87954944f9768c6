#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "app/service/service.hpp"
#include "tests/service/fakes.hpp"

namespace quendril::service {
namespace {

using testing::Recorder;

bool Blocked(const sigset_t& mask) {
  return sigismember(&mask, SIGTERM) == 1 && sigismember(&mask, SIGINT) == 1;
}

bool Pending(int sig) {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, sig) == 1;
}

// Start hands the signal to a thread of its own, as the agent's work runs on
// threads that Start creates; if that thread could take the signal itself, the
// default action would end the whole test process.
class SignallingProgram : public Interface {
 public:
  int signal = SIGTERM;
  std::optional<Error> startError;
  std::optional<Error> stopError;

  bool blockedAtStart = false;
  int stops = 0;
  std::thread sender;

  Result<void> Start(Service&) override {
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    blockedAtStart = Blocked(mask);
    if (startError) {
      // Left pending so that a Run which waited anyway returns instead of
      // hanging; the test then sees the signal consumed.
      if (blockedAtStart) raise(SIGTERM);
      return Fail(*startError);
    }
    sender = std::thread([sig = signal] { kill(getpid(), sig); });
    return {};
  }

  Result<void> Stop(Service&) override {
    ++stops;
    if (stopError) return Fail(*stopError);
    return {};
  }
};

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override { pthread_sigmask(SIG_SETMASK, nullptr, &saved_); }

  void TearDown() override {
    // Take whatever is still pending before the signals are unblocked again.
    sigset_t both;
    sigemptyset(&both);
    sigaddset(&both, SIGTERM);
    sigaddset(&both, SIGINT);
    sigaddset(&both, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &both, nullptr);
    const timespec now{0, 0};
    while (sigtimedwait(&both, nullptr, &now) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }

  std::unique_ptr<Service> Make(Interface& program) {
    auto made = New(program, testing::kAgentConfig, recorder_.Host("/nonexistent", "/opt/q/quendril-agent"),
                    Init::Systemd);
    EXPECT_TRUE(made.has_value());
    return std::move(*made);
  }

  sigset_t saved_;
  Recorder recorder_;
};

TEST_F(RunTest, SignalEndsRunThroughStop) {
  struct Case {
    int signal;
    std::optional<Error> stopError;
  };
  const Case cases[] = {
      {SIGTERM, std::nullopt},
      {SIGINT, std::nullopt},
      {SIGTERM, Error("stop failed")},  // Run hands back Stop's own result
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(strsignal(c.signal));
    SignallingProgram program;
    program.signal = c.signal;
    program.stopError = c.stopError;
    auto service = Make(program);

    auto result = service->Run();
    if (program.sender.joinable()) program.sender.join();

    EXPECT_TRUE(program.blockedAtStart) << "SIGTERM and SIGINT must be blocked before Start runs";
    EXPECT_EQ(program.stops, 1);
    if (c.stopError) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().Message(), "stop failed");
    } else {
      EXPECT_TRUE(result.has_value()) << result.error().Message();
    }
    EXPECT_FALSE(Pending(c.signal)) << "the signal was not taken by Run";
    EXPECT_TRUE(recorder_.calls.empty()) << "running the service asks nothing of the init system";
  }
}

// SIGHUP is the init system's reload: it reaches the program's Reload, and
// the wait goes on to the SIGTERM that ends it. Each HUP is sent once the one
// before has been taken, so that none merges with another.
TEST_F(RunTest, HangupReloadsAndRunGoesOn) {
  struct ReloadingProgram : Interface {
    std::atomic<int> reloads = 0;
    int stops = 0;
    std::thread sender;
    Result<void> Start(Service&) override {
      sender = std::thread([this] {
        for (int sent = 1; sent <= 2; ++sent) {
          kill(getpid(), SIGHUP);
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
          while (reloads < sent && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        }
        kill(getpid(), SIGTERM);
      });
      return {};
    }
    Result<void> Stop(Service&) override {
      ++stops;
      return {};
    }
    void Reload(Service&) override { ++reloads; }
  } program;
  auto service = Make(program);
  auto result = service->Run();
  program.sender.join();
  EXPECT_TRUE(result.has_value());
  EXPECT_EQ(program.reloads, 2);
  EXPECT_EQ(program.stops, 1);
  EXPECT_FALSE(Pending(SIGHUP));
}

TEST_F(RunTest, StartErrorIsReturnedWithoutWaiting) {
  SignallingProgram program;
  program.startError = Error("cannot start");
  auto service = Make(program);

  auto result = service->Run();

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Message(), "cannot start");
  EXPECT_EQ(program.stops, 0);
  EXPECT_TRUE(program.blockedAtStart);
  EXPECT_TRUE(Pending(SIGTERM)) << "Run waited for a signal after Start failed";
}

}  // namespace
}  // namespace quendril::service
