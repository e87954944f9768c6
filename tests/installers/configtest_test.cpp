// The configuration test between the new files and the reload, through the
// one road; tests/installers/nginx_test.cpp runs a real server's test.

#include "app/installers/configtest.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "app/utils/process/process.hpp"
#include "tests/installers/support.hpp"
#include "tests/support/support.hpp"

namespace quendril::installers {
namespace {

using namespace std::chrono_literals;
using testing::FileScene;
using testing::ReadFile;
using testing::WriteFile;

// What the scene's apache target holds before and after an installation.
const std::map<std::string, std::string> kOld = {{"cert.pem", "OLD CERT\n"}, {"key.pem", "OLD KEY\n"}};
const std::map<std::string, std::string> kNew = {{"cert.pem", "CERT\n"}, {"key.pem", "KEY\n"}};

// Takes in every entry, dotfiles included, so comparing the result with an expected map catches a
// leftover temporary file as well as changed content.
std::map<std::string, std::string> Listing(const std::filesystem::path& dir) {
  std::map<std::string, std::string> held;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    held[entry.path().filename().string()] = ReadFile(entry.path());
  }
  return held;
}

// Each case gets a fresh scene, installs with a test command that fails, and then checks three
// things: the exact message, that the reload left no marker, and what the destination directory
// holds.
TEST(ConfigurationTestTest, AFailingTestStopsTheReload) {
  struct Case {
    const char* name;
    std::string type;
    std::string test;
    bool rollback;
    // The whole message, compared for equality, so wording and the order of its parts both count.
    std::string error;
    bool restored;
    // Runs the commands under a 300ms limit, so that `sleep 30` is cut off instead of holding up
    // the suite.
    bool shortLimit = false;
  };
  // The two output lines, one from each stream, are expected in the order written and joined by "
  // | ". A command that prints nothing gets no "its output" part, and one that runs out of time
  // reports the timeout in place of an exit status.
  const Case cases[] = {
      {"output from both streams, its tail ending the message", "apache",
       "echo 'line one'; echo 'line two' >&2; exit 2", false,
       "apache configuration test failed: exit status 2; the reload was not run; its output: line one | line "
       "two",
       false},
      {"with rollback the previous files come back", "apache", "echo 'line one'; echo 'line two' >&2; exit 2",
       true,
       "apache configuration test failed: exit status 2; previous files restored; the reload was not run; "
       "its "
       "output: line one | line two",
       true},
      {"a silent failure", "bundle", "exit 1", true,
       "bundle configuration test failed: exit status 1; previous files restored; the reload was not run",
       true},
      {"a test that does not end in the reload's time limit", "apache", "sleep 30", true,
       "apache configuration test failed: Command timed out after 300ms: sh -c sleep 30; previous files "
       "restored; the reload was not run",
       true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileScene scene;
    // The explicit 0640 is what the mode check after a rollback looks for: restoring the content
    // alone would not pass.
    for (const auto& [file, text] : kOld) WriteFile(scene / ("d/" + file), text, 0640);
    // The marker goes under s/, outside the d/ directory that is listed later, so it can't be
    // counted as a destination.
    std::map<std::string, std::string> settings = {{"test", c.test}, {"reload", "touch '{s}/reloaded'"}};
    // An apache target replaces both old files. A bundle target writes only key.pem, so cert.pem
    // has to come through untouched.
    if (c.type == "apache") {
      settings.insert({{"fullchain_path", "{d}/cert.pem"}, {"key_path", "{d}/key.pem"}});
    } else {
      settings["path"] = "{d}/key.pem";
    }
    if (c.rollback) settings["rollback"] = "true";
    auto r = testing::InstallByType(scene.Conf(settings, c.type), scene.location,
                                    c.shortLimit ? testing::ShortLimit(300ms) : Host{});
    // Stops the whole test, not just this case, because the error read next exists only on
    // failure.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
    EXPECT_FALSE(std::filesystem::exists(scene / "s/reloaded")) << "the reload ran";
    auto held = Listing(scene / "d");
    if (c.restored) {
      EXPECT_EQ(held, kOld);
      EXPECT_EQ(testing::FileMode(scene / "d/key.pem"), 0640u);
    } else {
      // Without rollback the new files stay. They replace cert.pem and key.pem under the same
      // names, so the count remains two and a third entry would be a leftover.
      EXPECT_NE(held, kOld);
      EXPECT_EQ(held.size(), 2u) << "a temporary file was left";
    }
  }
}

// Postfix's commands write what went wrong to standard error only when it is
// a terminal (to syslog alone otherwise): the test runs on one, so that the
// report carries why `postfix check` failed. A stand-in that says it only
// there, and Postfix's own check of a configuration whose queue is missing.
TEST(ConfigurationTestTest, WhatAProgramSaysOnlyOnATerminalReachesTheMessage) {
  // Both cases share this scene. The first leaves its new files in place, which doesn't matter
  // because only the message is compared.
  FileScene scene;
  for (const auto& [file, text] : kOld) WriteFile(scene / ("d/" + file), text);
  const std::string postfix = (scene / "s/postfix").string();
  // The queue directory named here is never created, which makes the check fail at its chdir.
  // Setting the compatibility level keeps Postfix's notes about old defaults out of the output,
  // which is compared in full.
  WriteFile(scene / "s/postfix/main.cf",
            "compatibility_level = 3.6\nqueue_directory = " + postfix + "/queue\n");
  WriteFile(scene / "s/postfix/master.cf", "");
  struct Case {
    const char* name;
    // `said` is everything expected after "its output: ", with nothing before or after it.
    std::string test, said;
    bool needsPostfix;
  };
  // `test -t 2` holds only if standard error is a terminal. On a pipe the echo would be skipped
  // and the message would carry no output.
  const Case cases[] = {
      {"a complaint made on a terminal alone", "test -t 2 && echo 'fatal: it broke' >&2; exit 1",
       "fatal: it broke", false},
      {"postfix check", "postfix -c " + postfix + " check",
       "postfix: fatal: chdir(" + postfix + "/queue): No such file or directory", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A missing program counts as a failure rather than a skip, so the case can't drop out
    // unnoticed.
    if (c.needsPostfix && !process::LookPath("postfix")) {
      ADD_FAILURE() << "postfix is missing: scripts/setup installs it";
      continue;
    }
    auto r = testing::InstallByType(scene.Conf({{"fullchain_path", "{d}/cert.pem"},
                                                {"key_path", "{d}/key.pem"},
                                                {"test", c.test},
                                                {"reload", "true"}}),
                                    scene.location);
    ASSERT_FALSE(r);
    EXPECT_EQ(
        r.error().Message(),
        "apache configuration test failed: exit status 1; the reload was not run; its output: " + c.said);
  }
}

// The test runs with every new file in place, and the reload after it.
TEST(ConfigurationTestTest, APassingTestSeesTheNewFilesAndLetsTheReloadRun) {
  FileScene scene;
  for (const auto& [file, text] : kOld) WriteFile(scene / ("d/" + file), text);
  // The two commands prove the order between them: the test fails if the reload's marker already
  // exists, and the reload fails unless the test has left its file. Either wrong order makes the
  // installation fail.
  auto r = testing::InstallByType(
      scene.Conf(
          {{"cert_path", "{d}/cert.pem"},
           {"chain_path", "{d}/chain.pem"},
           {"key_path", "{d}/key.pem"},
           {"test",
            "[ ! -e '{s}/reloaded' ] && cat '{d}/cert.pem' '{d}/chain.pem' '{d}/key.pem' > '{s}/tested'"},
           {"reload", "[ -e '{s}/tested' ] && touch '{s}/reloaded'"}}),
      scene.location);
  ASSERT_TRUE(r) << r.error().Message();
  // The old set has no chain.pem and its texts start with OLD, so this content shows that all
  // three new files were in place when the test ran.
  EXPECT_EQ(ReadFile(scene / "s/tested"), "CERT\nCHAIN\nKEY\n");
  EXPECT_TRUE(std::filesystem::exists(scene / "s/reloaded"));
}

}  // namespace
}  // namespace quendril::installers
