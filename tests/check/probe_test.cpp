// What check asks of each target where the service runs its programs: the
// test on the files there now, its findings there, and the answer's lines.

#include "app/check/probe.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "tests/installers/support.hpp"
#include "tests/support/support.hpp"

namespace quendril::check {

// GoogleTest finds this printer by argument-dependent lookup, so it has to stand in the namespace
// of Probed itself. Moved into the unnamed namespace below, it would no longer be found when a
// comparison fails.
void PrintTo(const Probed& p, std::ostream* os) {
  // Indexed by the enumerator's integer value, so the names must keep the order of Status. A
  // status added without a name here would read past the end.
  constexpr const char* kStatus[] = {"problem", "passed", "failed", "skipped"};
  *os << kStatus[static_cast<int>(p.status)] << (p.test ? " test " : " finding ") << p.entry << "/"
      << p.target << " [" << p.key << "] " << p.text << " | " << p.why;
}

namespace {

using Status = Probed::Status;
using testing::ReplaceAll;

// Entries 0 and 2 are used; entry 1 repeats entry 0's ID and never runs.
const char* const kTargets =
    "certificates:\n"
    "  - id: 1\n"
    "    installations:\n"
    "      - {id: pass, type: bundle, config: {path: '{d}/a.pem', reload: 'true', test: 'cat {d}/a.pem'}}\n"
    "      - {id: fail, type: bundle, config: {path: '{d}/b.pem', reload: 'true', test: 'printf "
    "\"x\\033y\\n\"; "
    "exit 3'}}\n"
    "      - {id: new, type: bundle, config: {path: '{d}/c.pem', reload: 'true', test: 'touch {d}/ran'}}\n"
    "      - {id: lost, type: bundle, config: {path: '{d}/a.pem', reload: 'no-such-reloader now'}}\n"
    "  - id: 1\n"
    "    installations:\n"
    "      - {id: never, type: bundle, config: {path: '{d}/a.pem', reload: 'true', test: 'touch "
    "{d}/never'}}\n"
    "  - id: 2\n"
    "    installations:\n"
    "      - {id: other, type: apache, config: {fullchain_path: '{d}/a.pem', key_path: '{d}/b.pem', reload: "
    "'true', test: 'true'}}\n";

// Only a.pem and b.pem are written, so the target that names c.pem lacks its file. The outline is
// filled by the same parse as the targets, and the two go to Probe together.
struct Scene {
  Scene() {
    testing::WriteFile(dir / "a.pem", "A\n");
    testing::WriteFile(dir / "b.pem", "B\n");
    auto parsed = config::ParseCertificatesConfig(ReplaceAll(kTargets, "{d}", dir.str()), &outline);
    // A constructor has no result to hand back and cannot use ASSERT_TRUE, so a bad configuration
    // is thrown, which GoogleTest reports as a failure of the test.
    if (!parsed) throw std::runtime_error(parsed.error().Message());
    targets = *parsed;
  }
  std::string Filled(const std::string& text) const { return ReplaceAll(text, "{d}", dir.str()); }
  testing::TempDir dir;
  config::CertificatesConfig targets;
  config::Outline outline;
  // Fixes where programs are looked up: cat and touch must be found and no-such-reloader must not,
  // whatever PATH the tests were started with.
  testing::ScopedSearchPath path{"/usr/bin:/bin"};
};

TEST(ProbeTest, EachTargetInUseAsTheServiceWouldMeetIt) {
  Scene scene;
  // The order counts: the finding comes first, then the tests by entry and target. Entries are
  // counted from 0 and keep their places, so certificate 2 is entry 2 although entry 1 is passed
  // over. In the failing test printf turns \033 into an escape byte, which the reason shows as the
  // four characters \x1b, without the final newline.
  const std::vector<Probed> want = {
      {Status::Problem, false, 0, 3, "reload",
       "f.yaml:7: certificate 1, target lost (bundle): reload: no-such-reloader is not found on PATH"},
      {Status::Passed, true, 0, 0, "test",
       scene.Filled("f.yaml:4: certificate 1, target pass (bundle): test \"cat {d}/a.pem\" passes")},
      {Status::Failed, true, 0, 1, "test",
       "f.yaml:5: certificate 1, target fail (bundle): test \"printf \"x\\033y\\n\"; exit 3\" fails",
       "exit status 3; its output: x\\x1by"},
      {Status::Skipped, true, 0, 2, "test",
       scene.Filled(
           "f.yaml:6: certificate 1, target new (bundle): test not run: {d}/c.pem is not there yet")},
      {Status::Passed, true, 2, 0, "test",
       "f.yaml:13: certificate 2, target other (apache): test \"true\" passes"},
  };
  EXPECT_EQ(Probe("f.yaml", scene.targets, scene.outline, console::Execute), want);
  // The test command of target new would create this file, so its absence shows that the command
  // was not started, beyond the Skipped status.
  EXPECT_FALSE(std::filesystem::exists(scene.dir / "ran")) << "a test ran without its target's files";
  EXPECT_FALSE(std::filesystem::exists(scene.dir / "never")) << "a target of an entry never used was probed";

  // One target alone, by its places.
  EXPECT_EQ(Probe("f.yaml", scene.targets, scene.outline, console::Execute, TargetAt{0, 1}),
            std::vector<Probed>{want[2]});
  // Target lost sets no test, so its answer is the reload finding alone.
  EXPECT_EQ(Probe("f.yaml", scene.targets, scene.outline, console::Execute, TargetAt{0, 3}),
            std::vector<Probed>{want[0]});
  // Asking for an unused entry by its place does not bring it back: the answer is empty, not an
  // error.
  EXPECT_EQ(Probe("f.yaml", scene.targets, scene.outline, console::Execute, TargetAt{1, 0}),
            std::vector<Probed>{});
}

TEST(ProbeTest, TheAnswerReadsBackAndNothingElseDoes) {
  Scene scene;
  const std::vector<Probed> probed = Probe("f.yaml", scene.targets, scene.outline, console::Execute);
  const std::string encoded = Encode(probed);
  auto decoded = Decode(encoded);
  ASSERT_TRUE(decoded) << decoded.error().Message();
  EXPECT_EQ(*decoded, probed);
  // No lines at all is a valid answer with no results, not a refusal.
  EXPECT_EQ(Decode("")->size(), 0u);

  struct Case {
    const char* what;
    std::string text;
  };
  // A good line has seven fields parted by tabs (status, kind, entry, target, key, text, reason)
  // and ends in a newline. The reason may be empty but its tab must be there, which is why the
  // first case, with six fields, is refused.
  const Case refused[] = {
      {"a field missing", "passed\ttest\t0\t0\ttest\tok\n"},
      {"an unknown status", "fine\ttest\t0\t0\ttest\tok\t\n"},
      {"a place that is no number", "passed\ttest\t0\tx\ttest\tok\t\n"},
      {"a problem said of a test", "problem\ttest\t0\t0\ttest\tok\t\n"},
      {"a test's outcome said of a finding", "passed\tfinding\t0\t0\t\tok\t\n"},
      {"a control character in the reason", "failed\ttest\t0\t0\ttest\tfails\tout\x1b[2J\n"},
      {"a tab too many", "failed\ttest\t0\t0\ttest\tfails\tone\ttwo\n"},
      {"an empty text", "failed\ttest\t0\t0\ttest\t\twhy\n"},
      {"a line without its end", "passed\ttest\t0\t0\ttest\tok\t"},
      {"a line beyond the bound", "failed\ttest\t0\t0\ttest\tfails\t" + std::string(20000, 'x') + "\n"},
      {"what a shell would print", "sh: 1: probe: not found\n"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(Decode(c.text));
  }
}

}  // namespace
}  // namespace quendril::check
