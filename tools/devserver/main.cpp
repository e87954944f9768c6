// The development management server: serves the agent's endpoints from memory,
// issues certificates from a local CA, records every request and plays scripted
// faults, for end-to-end tests, benchmarks and the demo.

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tools/devserver/openssl.hpp"
#include "tools/devserver/options.hpp"
#include "tools/devserver/server.hpp"
#include "tools/devserver/state.hpp"

namespace {

namespace ds = quendril::devserver;

void printLine(FILE* out, const std::string& text) {
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

int fail(const std::string& message) {
  printLine(stderr, "quendril-devserver: " + message);
  return 2;
}

std::expected<void, std::string> loadSeed(const std::string& file, ds::State& state) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected("cannot read the seed file " + file);
  std::stringstream text;
  text << in.rdbuf();
  ds::Json seed = ds::Json::parse(text.str(), nullptr, false);
  if (seed.is_discarded()) return std::unexpected("the seed file " + file + " is not JSON");
  if (auto loaded = state.Seed(seed); !loaded) {
    return std::unexpected("the seed file " + file + ": " + loaded.error());
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  auto options = ds::ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!options) return fail(options.error());
  if (options->help) {
    std::fputs(ds::Usage().c_str(), stdout);
    return 0;
  }
  // A client that goes away mid-answer must not end the server.
  ::signal(SIGPIPE, SIG_IGN);

  std::filesystem::path stateDir = options->stateDir;
  std::error_code ec;
  std::filesystem::create_directories(stateDir, ec);
  if (ec) return fail("cannot create the state directory " + stateDir.string() + ": " + ec.message());
  std::filesystem::permissions(stateDir, std::filesystem::perms::owner_all, ec);

  auto ca = ds::LocalCa::Open(stateDir / "ca");
  if (!ca) return fail(ca.error());

  ds::State state;
  if (!options->seedFile.empty()) {
    if (auto loaded = loadSeed(options->seedFile, state); !loaded) return fail(loaded.error());
  }

  ds::Server server(*options, state, **ca);
  auto url = server.Bind();
  if (!url) return fail(url.error());

  // SIGTERM and SIGINT go to one waiting thread; blocked before the server's
  // threads start so that they inherit the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::atomic<bool> signalled = false;
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    signalled = true;
    server.Stop();
  });

  printLine(stdout, "devserver ca " + (*ca)->CertFile().string());
  printLine(stdout, "devserver listening on " + *url);

  bool served = server.Run();
  if (!signalled) {
    pthread_kill(waiter.native_handle(), SIGTERM);
  }
  waiter.join();
  if (!served && !signalled) return fail("the listener failed");
  return 0;
}
