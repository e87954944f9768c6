/*
 * Runs RunInstalls from download to per-target outcome, with the download, the pair check and the
 * installers replaced by scripted ones passed in through InstallDeps. The fixture points the
 * program's paths at a temporary folder, loads a certificates.yaml written there, and records
 * which installers ran, which key was checked and what was printed. These records let a test tell
 * a refusal made ahead of the installers from the failure of a single target. The configuration is
 * not an argument of RunInstalls, so a test has to load it with Configure before it calls Run. The
 * last test feeds OutputEnd, which shortens program output for the journal, directly from a table.
 */
#include <gtest/gtest.h>

#include <functional>

#include "app/config/certificates.hpp"
#include "app/manager/manager.hpp"
#include "app/paths/paths.hpp"
#include "tests/support/e2e.hpp"
#include "tests/support/support.hpp"

namespace quendril::manager {
namespace {

using testing::CaptureStdout;
using testing::TempDir;

// Two certificates, made once: the files of a record must hold real ones.
const testing::PemPair& Leaf() {
  // Each call must return the same pair: tests compare the stored cert.pem and the checked key
  // with Leaf().cert and Leaf().key, and a pair made anew per call would not match.
  static const testing::PemPair pair = testing::SelfSignedPem("shop.example");
  return pair;
}
const testing::PemPair& CA() {
  static const testing::PemPair pair = testing::SelfSignedPem("ca.example");
  return pair;
}

// With complete false, chain and fullchain stay empty, which is what leads to the "missing
// required files: [chain fullchain]" error. No private key is set either; a test that needs one
// adds it. The common name does not vary with the id, so id 42 is stored under shop.example_42.
certificates::Certificate Cert(int64_t id, bool complete) {
  certificates::Certificate c;
  c.ID = id;
  c.CommonName = "shop.example";
  c.Files.Cert = Leaf().cert;
  if (complete) {
    c.Files.Chain = CA().cert;
    c.Files.FullChain = Leaf().cert + CA().cert;
  }
  return c;
}

// Outcome scripted per target: "" succeeds, anything else fails with that text.
auto Scripted(std::vector<std::string>* calls) {
  // The lambda keeps the bare pointer, so the vector has to outlive the run; the fixture passes
  // its own calls_.
  return [calls](const installers::Kind& kind, const config::Installation& inst, const store::StoreLocation&,
                 const installers::Host&) -> Result<void> {
    EXPECT_EQ(kind.type, inst.Type) << "the kind of another type";
    // Noted before the outcome is decided, so a failing target is listed too, and an empty list
    // means that no installer was reached.
    calls->push_back(inst.Type + ":" + inst.ID);
    // The lookup is guarded by count because at() throws for a missing key, and a target without
    // "fail" is one meant to succeed.
    std::string outcome = inst.Config.count("fail") ? inst.Config.at("fail") : "";
    if (outcome.empty()) return {};
    return Fail(Error(outcome));
  };
}

class RunInstallsTest : public ::testing::Test {
 protected:
  // Set before each test so that everything stored lands in that test's own folder; TearDown
  // clears it again, since the path is process-wide state that would otherwise still name a folder
  // of a finished test.
  void SetUp() override { paths::Init(dir_.str()); }
  void TearDown() override { paths::Init(""); }

  // Writes the file and loads it at once, so a second call within a test replaces the entries that
  // the next Run sees. It returns void because ASSERT_TRUE can only be used in a function that
  // does.
  void Configure(const std::string& yaml) {
    testing::WriteFile(dir_ / "certificates.yaml", yaml);
    ASSERT_TRUE(config::InitCertificatesConfig((dir_ / "certificates.yaml").string()));
  }

  // The scripted download ignores the id it is asked for and hands back `downloaded` as given.
  // That is how a test can ask for certificate 42 and receive the record of 77, or a failure in
  // place of a record.
  task::Report Run(int64_t certId, Result<certificates::Certificate> downloaded) {
    InstallDeps deps{
        .download = [&](int64_t) { return downloaded; },
        // The pair's own checks are tested on their own; here a scripted verdict.
        .check = [this](const certificates::Certificate&, std::string_view key) -> Result<void> {
          // Copied into a string, as the view need not stay valid after the check returns. It is
          // written on every call of the check, so a value left untouched shows that the check was
          // not asked.
          checkedKey_ = std::string(key);
          if (unusable_.empty()) return {};
          return Fail(Error(unusable_));
        },
    };
    deps.targets.install = Scripted(&calls_);
    CaptureStdout out;
    store::Operation operation("CERT_INSTALL", 0);
    task::Report r = RunInstalls(certId, operation, deps);
    printed_ = out.Take();
    return r;
  }

  TempDir dir_;
  std::string unusable_;  // the scripted check's reason; empty: sound
  std::string checkedKey_;
  std::vector<std::string> calls_;
  std::string printed_;
};

// The table pins which error ends up in the report. A target of a known type replaces it with its
// own outcome, so a later success clears an earlier failure: E1 then success gives "". An unknown
// type counts as failed but leaves the error as it was: E3 followed by "IIS" stays E3. Missing
// files provide the starting error, which survives with no targets or with nginx alone, but gives
// way to apache's success or to its E1.
TEST_F(RunInstallsTest, WorkedExamples) {
  const std::string F = "invalid certificate: missing required files: [chain fullchain]";
  struct Target {
    std::string type, fail;
  };
  struct Case {
    std::vector<Target> targets;
    bool filesComplete;
    std::vector<std::string> messages;
    int64_t total, success, failed;
    std::string error;
  };
  // Type names are matched with their case: "iis" and "bundle" have installers, while "IIS" and
  // "Bundle" are reported as unknown.
  const Case cases[] = {
      {{{"apache", ""}}, true, {""}, 1, 1, 0, ""},
      {{{"apache", "E1"}}, true, {"Apache install failed: E1"}, 1, 0, 1, "E1"},
      {{{"iis", "E1"}, {"apache", ""}}, true, {"IIS install failed: E1", ""}, 2, 1, 1, ""},
      {{{"apache", ""}, {"iis", "E2"}}, true, {"", "IIS install failed: E2"}, 2, 1, 1, "E2"},
      {{{"apache", "E1"}, {"iis", "E2"}},
       true,
       {"Apache install failed: E1", "IIS install failed: E2"},
       2,
       0,
       2,
       "E2"},
      {{{"nginx", ""}}, true, {"Unknown installer type: nginx"}, 1, 0, 1, ""},
      {{{"nginx", ""}}, false, {"Unknown installer type: nginx"}, 1, 0, 1, F},
      {{{"apache", ""}}, false, {""}, 1, 1, 0, ""},
      {{}, false, {}, 0, 0, 0, F},
      {{{"windows_exchange", "E3"}, {"IIS", ""}},
       true,
       {"Windows Exchange install failed: E3", "Unknown installer type: IIS"},
       2,
       0,
       2,
       "E3"},
      {{{"apache", "E1"}}, false, {"Apache install failed: E1"}, 1, 0, 1, "E1"},
      {{{"apache", "E1"}, {"bundle", ""}}, true, {"Apache install failed: E1", ""}, 2, 1, 1, ""},
      {{{"bundle", "E4"}, {"Bundle", ""}},
       true,
       {"Bundle install failed: E4", "Unknown installer type: Bundle"},
       2,
       0,
       2,
       "E4"},
  };
  for (const auto& c : cases) {
    std::string yaml = "certificates:\n  - id: 42\n    installations:\n";
    // The empty list is spelled out, since a key with nothing after it would be a YAML null and
    // not a list.
    if (c.targets.empty()) yaml = "certificates:\n  - id: 42\n    installations: []\n";
    for (size_t i = 0; i < c.targets.size(); ++i) {
      // Ids are numbered by position, t0, t1 and so on, so the checks below also prove that
      // results come back in the order of the configuration.
      yaml += "      - id: t" + std::to_string(i) + "\n        type: " + c.targets[i].type + "\n";
      if (!c.targets[i].fail.empty()) yaml += "        config: {fail: " + c.targets[i].fail + "}\n";
    }
    Configure(yaml);
    task::Report r = Run(42, Cert(42, c.filesComplete));
    ASSERT_TRUE(r.Summary) << yaml;
    EXPECT_EQ(r.Summary->Total, c.total) << yaml;
    EXPECT_EQ(r.Summary->Success, c.success) << yaml;
    EXPECT_EQ(r.Summary->Failed, c.failed) << yaml;
    EXPECT_EQ(r.Error, c.error) << yaml;
    ASSERT_EQ(r.InstallationsResults.size(), c.messages.size()) << yaml;
    for (size_t i = 0; i < c.messages.size(); ++i) {
      EXPECT_EQ(r.InstallationsResults[i].ID, "t" + std::to_string(i));
      EXPECT_EQ(r.InstallationsResults[i].Type, c.targets[i].type);
      EXPECT_EQ(r.InstallationsResults[i].Message, c.messages[i]) << yaml;
    }
    EXPECT_FALSE(r.CSRResult);
  }
}

TEST_F(RunInstallsTest, DownloadFailureIsTheWholeReport) {
  Configure("certificates:\n  - id: 42\n    installations: [{id: a, type: apache}]\n");
  task::Report r = Run(42, Fail(Error("URL PETICION: /certificates/42/files | error: boom")));
  EXPECT_EQ(r.Error, "URL PETICION: /certificates/42/files | error: boom");
  EXPECT_FALSE(r.Summary);
  EXPECT_TRUE(r.InstallationsResults.empty());
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(printed_, "") << "nothing is shown for a failed download";
  // The store's folder is missing altogether, so the run ended before it wrote anything.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "data"));
}

TEST_F(RunInstallsTest, NoEntryStillStores) {
  Configure("certificates:\n  - id: 41\n    installations: [{id: a, type: apache}]\n");
  task::Report r = Run(42, Cert(42, true));
  EXPECT_EQ(r.Error, "certificate configuration not found (cert ID = 42)");
  EXPECT_FALSE(r.Summary);
  EXPECT_TRUE(calls_.empty());
  // The folder name is the common name and the id joined by an underscore. The file is there
  // although no entry matches, so storing does not depend on finding targets.
  EXPECT_EQ(testing::ReadFile(dir_ / "data/certificates/shop.example_42/cert/cert.pem"), Leaf().cert);
  EXPECT_NE(printed_.find("=== Certificate ==="), std::string::npos);
}

TEST_F(RunInstallsTest, TargetsComeFromOnlyTheFirstEntry) {
  Configure(
      "certificates:\n"
      "  - id: 42\n    installations: [{id: first, type: apache}]\n"
      "  - id: 42\n    installations: [{id: second, type: apache}, {id: third, type: apache}]\n");
  task::Report r = Run(42, Cert(42, true));
  EXPECT_EQ(calls_, (std::vector<std::string>{"apache:first"}));
  ASSERT_TRUE(r.Summary);
  EXPECT_EQ(r.Summary->Total, 1);
}

TEST_F(RunInstallsTest, AnotherCertificatesRecordTouchesNothing) {
  // Installing it would put certificate 77's key, kept here, into 42's targets.
  Configure("certificates:\n  - id: 42\n    installations: [{id: a, type: apache}]\n");
  task::Report r = Run(42, Cert(77, true));
  EXPECT_EQ(r.Error, "the server sent certificate 77 when certificate 42 was asked for");
  EXPECT_FALSE(r.Summary);
  EXPECT_TRUE(calls_.empty());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "data"));
}

TEST_F(RunInstallsTest, UnusablePairTouchesNoTargetAndStoresNothing) {
  // Put where the store keeps the key of certificate 42, because Cert() brings none. The run has
  // to find it there and pass it to the check.
  testing::WriteFile(dir_ / "data/private/shop.example_42/new/key.key", "KEPT KEY");
  Configure(
      "certificates:\n  - id: 42\n    installations:\n"
      "      [{id: a, type: apache}, {id: b, type: nginx}, {id: c, type: bundle}, {id: d, type: iis}]\n");
  unusable_ = "private key does not match the certificate";
  task::Report r = Run(42, Cert(42, true));
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(checkedKey_, "KEPT KEY");  // no key came with it: the one kept here goes with it
  EXPECT_EQ(r.Error, unusable_);
  ASSERT_TRUE(r.Summary);
  // The unknown nginx target is counted among the four failures, yet keeps its own message instead
  // of the pair's reason.
  EXPECT_EQ(r.Summary->Failed, 4);
  const std::vector<std::string> want = {
      "Apache install failed: " + unusable_, "Unknown installer type: nginx",
      "Bundle install failed: " + unusable_, "IIS install failed: " + unusable_};
  ASSERT_EQ(r.InstallationsResults.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(r.InstallationsResults[i].Message, want[i]);
  // Only the certificates folder is looked at, as data itself already exists through the key
  // written above.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "data/certificates"));

  // A key sent with the certificate is the one checked.
  certificates::Certificate withKey = Cert(42, true);
  withKey.Files.PrivateKey = Leaf().key;
  // The check still refuses here, so the report is of no interest; what counts is that the key
  // sent along wins over "KEPT KEY", which is still on disk.
  Run(42, withKey);
  EXPECT_EQ(checkedKey_, Leaf().key);
}

// A public file that carries a key, or a key file that holds something else,
// is refused before anything: whatever the targets (the pair's own check is
// not even asked), no installer runs and nothing is stored, and the report
// names the file and what it holds. With no entry for the certificate the
// refusal is the whole report.
TEST_F(RunInstallsTest, FilesHoldingWhatDoesNotBelongTouchNothing) {
  Configure(
      "certificates:\n  - id: 42\n    installations:\n"
      "      [{id: a, type: apache}, {id: b, type: nginx}, {id: d, type: iis}]\n");
  struct Case {
    const char* what;
    std::function<void(certificates::CertificateFiles&)> change;
    std::string reason;
  };
  const Case cases[] = {
      {"a key after the CA in the chain", [](auto& f) { f.Chain += Leaf().key; },
       "chain holds a private key (BEGIN PRIVATE KEY on line "},
      {"a key alone in the full chain", [](auto& f) { f.FullChain = Leaf().key; },
       "fullchain holds a private key (BEGIN PRIVATE KEY on line 1)"},
      {"a key after the certificate", [](auto& f) { f.Cert += Leaf().key; },
       "cert holds a private key (BEGIN PRIVATE KEY on line "},
      {"two keys in the key file", [](auto& f) { f.PrivateKey = Leaf().key + CA().key; },
       "privkey holds 2 private keys; one belongs there"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir_ / "data");
    calls_.clear();
    // A marker instead of an empty string, because a check asked with an empty key would record
    // just that.
    checkedKey_ = "not asked";
    certificates::Certificate cert = Cert(42, true);
    // Set before the change so that every case has a key that could be stored; the absence of
    // data/private below then means something. The last case overwrites it with two keys.
    cert.Files.PrivateKey = Leaf().key;
    c.change(cert.Files);
    task::Report r = Run(42, cert);
    EXPECT_TRUE(r.Error.starts_with(c.reason)) << r.Error;
    EXPECT_TRUE(calls_.empty());
    EXPECT_EQ(checkedKey_, "not asked");
    ASSERT_EQ(r.InstallationsResults.size(), 3u);
    EXPECT_EQ(r.InstallationsResults[0].Message, "Apache install failed: " + r.Error);
    EXPECT_EQ(r.InstallationsResults[1].Message, "Unknown installer type: nginx");
    EXPECT_EQ(r.InstallationsResults[2].Message, "IIS install failed: " + r.Error);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "data/certificates"));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "data/private"));
    EXPECT_NE(printed_.find("=== Certificate ==="), std::string::npos) << "the summary is shown all the same";
  }

  Configure("certificates:\n  - id: 41\n    installations: [{id: a, type: apache}]\n");
  certificates::Certificate cert = Cert(42, true);
  cert.Files.Chain += Leaf().key;
  task::Report r = Run(42, cert);
  EXPECT_TRUE(r.Error.starts_with("chain holds a private key")) << r.Error;
  EXPECT_FALSE(r.Summary);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "data/certificates"));
}

// Each target's outcome is one line of its own, naming the certificate and
// the target: an error line for a failure (with the end of what its programs
// wrote, escaped and bounded), an info line for a success, also in a task
// whose last target succeeded and that ends "completed". A store that fails
// says which certificate it was.
TEST_F(RunInstallsTest, EachTargetOutcomeIsOneJournalLine) {
  Configure(
      "certificates:\n  - id: 42\n    installations:\n"
      "      [{id: db, type: apache, config: {fail: 'apache reload failed: exit status 1'}},\n"
      "       {id: other, type: nginx}, {id: edge, type: bundle}]\n");
  std::string said;
  for (int i = 1; i <= 8; ++i) said += "line " + std::to_string(i) + "\n";
  said += "postgresql@15-main.service is not active, cannot reload.\x1b[2J\n\n";
  InstallDeps deps{
      .download = [](int64_t) { return Cert(42, true); },
      .check = [](const certificates::Certificate&, std::string_view) -> Result<void> { return {}; }};
  // The scripted installer throws this result away, yet the expected journal line quotes its text.
  // The output therefore has to be collected around host.run, not taken from the installer's
  // error.
  deps.targets.host.run = [&](const std::string&, const std::vector<std::string>&, console::Output) {
    return console::CommandResult{said, std::nullopt};
  };
  deps.targets.install = [&](const installers::Kind&, const config::Installation& inst,
                             const store::StoreLocation&, const installers::Host& host) -> Result<void> {
    if (inst.ID != "db") return {};
    (void)host.run("sh", {"-c", "reload"}, console::Output::Unread);
    return Fail(Error(inst.Config.at("fail")));
  };
  task::Report r;
  {
    CaptureStdout out;
    testing::AsJournal journal(1);
    store::Operation operation("CERT_INSTALL", 7);
    r = RunInstalls(42, operation, deps);
    printed_ = out.Take();
  }
  EXPECT_EQ(r.Error, "") << "the last target succeeded";
  const std::vector<std::string> lines = testing::SplitLines(printed_);
  const std::vector<std::string> want = {
      "<3>certificate 42, target db (apache): Apache install failed: apache reload failed: exit status 1; "
      "its programs' output ends: line 5\\nline 6\\nline 7\\nline 8\\n"
      "postgresql@15-main.service is not active, cannot reload.\\x1b[2J",
      "<3>certificate 42, target other (nginx): Unknown installer type: nginx",
      "<6>certificate 42, target edge (bundle): installed",
  };
  // The capture may hold other output besides the outcomes, so the target lines are picked out
  // first and then compared, order included.
  std::vector<std::string> told;
  for (const std::string& l : lines) {
    if (l.find("certificate 42, target") != std::string::npos) told.push_back(l);
  }
  EXPECT_EQ(told, want) << printed_;

  // A store that fails touches no target and names the certificate.
  std::filesystem::remove_all(dir_ / "data");
  // A plain file in the place of the folder makes storing fail. The data folder is removed first
  // because the run above has already created the real one.
  testing::WriteFile(dir_ / "data/certificates", "a file where the store's folder goes");
  {
    CaptureStdout out;
    testing::AsJournal journal(1);
    store::Operation operation("CERT_INSTALL", 8);
    r = RunInstalls(42, operation, deps);
    printed_ = out.Take();
  }
  EXPECT_TRUE(r.Error.starts_with("error storing certificate: ")) << r.Error;
  EXPECT_NE(printed_.find("<3>certificate 42: error storing certificate: "), std::string::npos) << printed_;
  EXPECT_NE(printed_.find("; no target was touched\n"), std::string::npos) << printed_;
}

// The end of a program's output as the journal's line holds it.
TEST(OutputEndTest, LastLinesBoundedAndEscaped) {
  const std::string longLine = std::string(600, 'a') + "\xC3\xA9" + std::string(300, 'b');
  struct Case {
    const char* what;
    std::string output, want;
  };
  // A line of nothing but blanks does not count towards the five, and blanks and carriage returns
  // at the end of a line are dropped: "a  \r\n\n\nb\n\n" becomes a and b joined by an escaped
  // break.
  const Case cases[] = {
      {"nothing written", "", ""},
      {"blank lines only", "\n \n\t\r\n", ""},
      {"one line without its break", "cannot reload", "cannot reload"},
      {"blank lines and trailing blanks left out", "a  \r\n\n\nb\n\n", "a\\nb"},
      {"the last five lines", "1\n2\n3\n4\n5\n6\n7\n", "3\\n4\\n5\\n6\\n7"},
      {"control characters escaped", "bad\x1b[31m\tend\n", "bad\\x1b[31m\\tend"},
      // Cut at the start, never inside the two bytes of é.
      {"a long line cut to its end", longLine,
       "\xE2\x80\xA6" + longLine.substr(longLine.size() - targets::kToldBytes)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(targets::OutputEnd(c.output), c.want) << c.what;
  }
  // The last kToldBytes bytes begin with \xA9, the second byte of é, followed by kToldBytes - 1
  // times y. Cutting there would leave half a character, so that byte is dropped as well and the
  // result holds one byte less than the bound, after the ellipsis, which is not counted in it.
  const std::string cutInside =
      std::string(100, 'x') + "\xC3\xA9" + std::string(targets::kToldBytes - 1, 'y');
  EXPECT_EQ(targets::OutputEnd(cutInside), "\xE2\x80\xA6" + std::string(targets::kToldBytes - 1, 'y'))
      << "a cut that falls inside a character moves past it";
}

}  // namespace
}  // namespace quendril::manager
