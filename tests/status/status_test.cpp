/*
 * Fills a store below a base directory with openssl certificates, target files and records of
 * installations, and checks what status makes of them. Gather joins the stored certificates with
 * the configured targets, as seen at a given time, into Findings; Text, Json, Healthy and Plugin
 * each turn the Findings into an output or a verdict. TargetState compares a target's files with
 * the stored set, and Judged weighs that word against the last installation. Run goes the whole
 * way, from the configuration file to the printed output and the exit status. Passing the time in
 * lets the tests place themselves to the second around an expiry.
 */
#include "app/status/status.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include "app/config/certificates.hpp"
#include "app/pki/pki.hpp"
#include "app/store/names.hpp"
#include "app/store/store.hpp"
#include "tests/store/store_fixture.hpp"

namespace quendril::status {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::OpenSSL;
using testing::ReadFile;
using testing::WriteFile;

// Both members hold PEM text, not paths, so a test can write them elsewhere or join them into a
// bundle.
struct Made {
  std::string cert, key;
};

// A self-signed certificate with a quick key, made by the real openssl.
Made MakeCertificate(const fs::path& dir, const std::string& cn, const std::string& serial, int days) {
  fs::create_directories(dir);
  // The name serves as file name and as subject, so a second certificate of the same name in the
  // same directory replaces the first. -nodes leaves the key unencrypted; otherwise openssl would
  // ask for a passphrase.
  OpenSSL({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
           (dir / (cn + ".key")).string(), "-out", (dir / (cn + ".pem")).string(), "-days",
           std::to_string(days), "-set_serial", serial, "-subj", "/CN=" + cn});
  return {ReadFile(dir / (cn + ".pem")), ReadFile(dir / (cn + ".key"))};
}

// The expiry of a certificate as openssl tells it, for comparing with ours.
std::chrono::system_clock::time_point NotAfter(const std::string& pem) {
  auto facts = pki::ReadCertificate(pem);
  EXPECT_TRUE(facts) << facts.error().Message();
  // A certificate that cannot be read has already failed the test above; the epoch only lets the
  // caller go on without touching facts that are not there.
  return facts ? facts->NotAfter : std::chrono::system_clock::time_point{};
}

// A store under the base directory, filled as the installation task fills it.
class StatusTest : public testing::StoreBase {
 protected:
  // Stores a certificate made for `cn` under {cn}_{id}; the key stored is the
  // certificate's own unless `key` is given ("" stores none).
  Made Store(const std::string& cn, int64_t id, int days, std::optional<std::string> key = std::nullopt) {
    Made m = MakeCertificate(base_ / "made", cn, std::to_string(id), days);
    // The directory name is not always the common name: "*.intranet" with ID 7 is stored under
    // "_wc.intranet_7".
    const store::StoreLocation at = store::LocationOf(store::DirName(cn, id));
    WriteFile(at.CertFile, m.cert, 0600);
    // The chain is a plain marker, not a certificate. The full chain must be the certificate
    // followed by exactly this text, as the tests build their bundles from the same pieces.
    WriteFile(at.ChainFile, "CHAIN\n", 0600);
    WriteFile(at.FullChainFile, m.cert + "CHAIN\n", 0600);
    const std::string stored = key.value_or(m.key);
    if (!stored.empty()) WriteFile(at.PrivateKeyFile, stored, 0600);
    // What comes back is the certificate's own pair, even when another key or none was stored.
    return m;
  }
};

TEST_F(StatusTest, TargetStates) {
  Store("shop.example", 7, 30);
  const store::StoreLocation at = store::LocationOf("shop.example_7");
  const std::string full = ReadFile(at.FullChainFile), key = ReadFile(at.PrivateKeyFile);
  const fs::path d = base_ / "d";
  // These are byte for byte the files of the stored set, so a target that points at them counts as
  // installed.
  WriteFile(d / "full.pem", full);
  WriteFile(d / "key.pem", key);
  WriteFile(d / "cert.pem", ReadFile(at.CertFile));
  WriteFile(d / "chain.pem", "CHAIN\n");
  // A bundle is the key first and then the full chain. The full chain alone, as in full.pem,
  // differs from it.
  WriteFile(d / "bundle.pem", key + full);
  WriteFile(d / "old.pem", "OLD\n");
  fs::create_directories(d / "dir.pem");
  // A neighbour's replacements: reading either as a file would block for ever
  // or grow without end.
  ASSERT_EQ(::mkfifo((d / "fifo.pem").c_str(), 0644), 0);
  fs::create_symlink("/dev/zero", d / "zero.pem");
  const std::string D = d.string();

  struct Case {
    const char* name;
    config::Installation target;
    std::string want;
  };
  // The order matters: cases[0], the full chain with its key, and cases[9], the bundle in place,
  // are taken again by index after the loop. A case put in before either of them would shift the
  // index.
  const Case cases[] = {
      {"full chain and key in place",
       {"a", "apache", {{"fullchain_path", D + "/full.pem"}, {"key_path", D + "/key.pem"}, {"reload", "x"}}},
       "installed"},
      {"separate files in place",
       {"a",
        "apache",
        {{"cert_path", D + "/cert.pem"}, {"chain_path", D + "/chain.pem"}, {"key_path", D + "/key.pem"}}},
       "installed"},
      {"one file holds something else",
       {"a", "apache", {{"fullchain_path", D + "/full.pem"}, {"key_path", D + "/old.pem"}}},
       "differs"},
      {"one file missing outweighs one that differs",
       {"a", "apache", {{"fullchain_path", D + "/nope.pem"}, {"key_path", D + "/old.pem"}}},
       "missing"},
      {"no key_path: nothing to compare", {"a", "apache", {{"fullchain_path", D + "/full.pem"}}}, "unknown"},
      {"no chain_path without fullchain_path",
       {"a", "apache", {{"cert_path", D + "/cert.pem"}, {"key_path", D + "/key.pem"}}},
       "unknown"},
      {"a destination that cannot be read",
       {"a", "apache", {{"fullchain_path", D + "/dir.pem"}, {"key_path", D + "/key.pem"}}},
       "unknown"},
      {"a FIFO in place of the key",
       {"a", "apache", {{"fullchain_path", D + "/full.pem"}, {"key_path", D + "/fifo.pem"}}},
       "unknown"},
      {"a link to a device", {"b", "bundle", {{"path", D + "/zero.pem"}}}, "unknown"},
      {"bundle in place", {"b", "bundle", {{"path", D + "/bundle.pem"}, {"reload", "x"}}}, "installed"},
      {"bundle of the chain alone", {"b", "bundle", {{"path", D + "/full.pem"}}}, "differs"},
      {"bundle missing", {"b", "bundle", {{"path", D + "/nope.pem"}}}, "missing"},
      {"bundle without path", {"b", "bundle", {}}, "unknown"},
      {"iis is not told by files", {"i", "iis", {{"site", "Default Web Site"}}}, "unknown"},
      {"exchange neither", {"x", "windows_exchange", {}}, "unknown"},
      {"a type of no installer", {"n", "nginx", {{"path", D + "/bundle.pem"}}}, "unknown"},
  };
  // The table fixes the precedence: a missing file outweighs one that differs, while a path left
  // out of the settings, a destination that is not a regular file or a type that is not told by
  // files gives "unknown" rather than a guess.
  for (const Case& c : cases) EXPECT_EQ(TargetState(c.target, at), c.want) << c.name;

  // What should be there cannot be told once the stored key is gone.
  fs::remove(at.PrivateKeyFile);
  // Both targets were "installed" in the loop and their files have not changed since; only the
  // stored side to compare them with is incomplete.
  EXPECT_EQ(TargetState(cases[0].target, at), "unknown");
  EXPECT_EQ(TargetState(cases[9].target, at), "unknown");
}

TEST_F(StatusTest, EveryStoredCertificateWithItsKeyAndTargets) {
  Made shop = Store("shop.example", 12, 100);
  // The stored key is a real one, but it comes from another certificate, so it can be read and
  // still does not match.
  Store("*.intranet", 7, 10, MakeCertificate(base_ / "made", "stranger", "1", 10).key);
  Store("nokey.example", 30, 400, "");
  fs::create_directories(base_ / "data/certificates/stray");                 // no _ID at the end
  fs::create_directories(base_ / "data/certificates/empty.example_9/cert");  // a live set without cert.pem
  // The key is read back from data/private, apart from the certificate's own directory. Key,
  // certificate and chain in this order make up the bundle that the target "edge" expects, so that
  // target is found installed.
  WriteFile(base_ / "d/shop.pem",
            ReadFile(base_ / "data/private/shop.example_12/new/key.key") + shop.cert + "CHAIN\n");

  // Two entries share ID 12, and the first one counts: the target "never" of the second must not
  // turn up below. The YAML escape in "iis\tmain" becomes a real tab, which the outputs have to
  // escape again.
  auto targets = config::ParseCertificatesConfig(
      "certificates:\n"
      "  - id: 12\n"
      "    installations:\n"
      "      - {id: edge, type: bundle, config: {path: " +
      (base_ / "d/shop.pem").string() +
      ", reload: x}}\n"
      "      - {id: \"iis\\tmain\", type: iis, config: {site: S}}\n"
      "  - id: 12\n"
      "    installations: [{id: never, type: bundle}]\n");
  ASSERT_TRUE(targets) << targets.error().Message();

  // Eleven days and a half from now: the one made for ten days has expired,
  // the one made for 100 has 88 days and a half left.
  const auto later = std::chrono::system_clock::now() + 24h * 11 + 12h;
  Findings found = Gather(*targets, later);

  // The certificates come sorted by ID, 7, 9, 12 and 30, although they were created in another
  // order. The directory "stray" has no ID and is not among them.
  ASSERT_EQ(found.certificates.size(), 4u);
  const Certificate& wildcard = found.certificates[0].record;
  const Certificate& unreadable = found.certificates[1].record;
  const Certificate& mine = found.certificates[2].record;
  const Certificate& keyless = found.certificates[3].record;
  // A live set without its certificate stays in, with the reason, and no facts.
  EXPECT_EQ(unreadable.ID, 9);
  EXPECT_EQ(
      unreadable.Error,
      "open " + base_.str() + "/data/certificates/empty.example_9/cert/cert.pem: no such file or directory");
  // The directory is called empty.example_9, yet the name stays empty: it is not made up from the
  // directory.
  EXPECT_EQ(unreadable.CommonName, "");
  EXPECT_FALSE(unreadable.KeyMatches);
  EXPECT_EQ(wildcard.ID, 7);
  EXPECT_EQ(wildcard.CommonName, "*.intranet");
  EXPECT_FALSE(wildcard.KeyMatches);
  // KeyMatches is false for a foreign key and for an absent one alike; the word in key tells the
  // two apart.
  EXPECT_EQ(found.certificates[0].key, "does not match");
  EXPECT_TRUE(wildcard.Targets.empty());
  EXPECT_EQ(mine.ID, 12);
  // openssl was given the serial as decimal 12; it is shown in hexadecimal with two digits to the
  // byte.
  EXPECT_EQ(mine.Serial, "0C");
  EXPECT_TRUE(mine.KeyMatches);
  EXPECT_EQ(found.certificates[3].key, "missing");
  EXPECT_EQ(keyless.ID, 30);

  // Works out the days left from the stored file, apart from Gather. floor rounds towards minus
  // infinity: 88.5 days give 88, and an expiry a day and a half ago gives -2, where a plain
  // duration_cast would give -1. The first argument is the name as the directory spells it, hence
  // "_wc.intranet" below.
  const auto left = [&](const std::string& cn, int64_t id) {
    return std::chrono::floor<std::chrono::days>(
               NotAfter(ReadFile(base_ /
                                 ("data/certificates/" + cn + "_" + std::to_string(id) + "/cert/cert.pem"))) -
               later)
        .count();
  };
  EXPECT_EQ(mine.DaysLeft, left("shop.example", 12));
  EXPECT_EQ(wildcard.DaysLeft, left("_wc.intranet", 7));
  EXPECT_LT(wildcard.DaysLeft, 0);
  // About 88 is expected; 87 leaves a day to spare.
  EXPECT_GE(mine.DaysLeft, 87);

  const std::string base = base_.str();
  // The live set without a certificate is told twice, in its own record and here, while the stray
  // directory appears only here. The comparison covers the order as well.
  EXPECT_EQ(
      found.problems,
      (std::vector<std::string>{
          "open " + base + "/data/certificates/empty.example_9/cert/cert.pem: no such file or directory",
          base + "/data/certificates/stray: not a certificate directory (no _ID at the end)"}));

  const std::string json = Json(found);
  // The closing brackets right after the second target show that "never" was left out. In the JSON
  // the tab of "iis\tmain" is an escape again.
  const std::string wantMine =
      "{\"id\":12,\"common_name\":\"shop.example\",\"serial\":\"0C\",\"not_after\":\"" + mine.NotAfter +
      "\",\"days_left\":" + std::to_string(mine.DaysLeft) +
      ",\"key_matches\":true,\"targets\":[{\"id\":\"edge\",\"type\":\"bundle\","
      "\"state\":\"installed\"},{\"id\":\"iis\\tmain\",\"type\":\"iis\",\"state\":"
      "\"unknown\"}]}";
  EXPECT_NE(json.find(wantMine), std::string::npos) << json;
  EXPECT_TRUE(json.starts_with("{\"certificates\":[{\"id\":7,")) << json;
  EXPECT_TRUE(json.ends_with("]}\n")) << json;

  const std::string text = Text(found);
  // Turns the record's time into the form of the plain output: characters 0 to 9 are the date and
  // 11 to 18 the time, so "2027-03-16T05:04:00Z" becomes "2027-03-16 05:04:00 UTC".
  const std::string date = mine.NotAfter.substr(0, 10) + " " + mine.NotAfter.substr(11, 8) + " UTC";
  EXPECT_NE(text.find("12 shop.example\n"
                      "  serial   0C\n"
                      "  expires  " +
                      date + ", " + std::to_string(mine.DaysLeft) +
                      " days left\n"
                      "  key      matches\n"
                      "  target   edge (bundle): installed\n"
                      "  target   iis\\tmain (iis): unknown\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  expired  "), std::string::npos) << text;
  // This is the wildcard, which has expired, holds a foreign key and has no entry in the
  // configuration. The number of days is left out of the search.
  EXPECT_NE(text.find(" days ago  \xE2\x9A\xA0\xEF\xB8\x8F\n  key      does not match\n"
                      "  target   none configured for 7\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  key      missing\n"), std::string::npos) << text;
}

TEST_F(StatusTest, DaysLeftFlaggedUnderFourteen) {
  Store("soon.example", 1, 20);
  // The expiry is read from the stored certificate, so the cases below can step around it by a
  // single second, however long openssl took.
  const auto notAfter = NotAfter(ReadFile(base_ / "data/certificates/soon.example_1/cert/cert.pem"));
  struct Case {
    std::chrono::system_clock::duration before;  // how long before the expiry status runs
    std::string want;
    bool healthy;  // for a monitoring check with the default window
  };
  // Days are rounded down before they are compared with the window, and the window itself is not
  // flagged: exactly 14 days is fine, one second less counts as 13 and is flagged. One second
  // before the expiry is 0 days left, one second after it is -1 and reads "1 day ago".
  const Case cases[] = {
      {24h * 14, "14 days left\n", true},
      {24h * 14 - 1s, "13 days left  \xE2\x9A\xA0\xEF\xB8\x8F under 14 days\n", false},
      {24h + 1s, "1 day left  \xE2\x9A\xA0\xEF\xB8\x8F under 14 days\n", false},
      {1s, "0 days left  \xE2\x9A\xA0\xEF\xB8\x8F under 14 days\n", false},
      {-1s, "1 day ago  \xE2\x9A\xA0\xEF\xB8\x8F\n", false},
  };
  for (const Case& c : cases) {
    Findings found = Gather({}, notAfter - c.before);
    ASSERT_EQ(found.certificates.size(), 1u);
    const std::string text = Text(found);
    // The leading comma pins the start of the number, so that "3 days left" could not pass for "13
    // days left". The line break at the end of each text shows that nothing follows, above all no
    // flag where none is due.
    EXPECT_NE(text.find(", " + c.want), std::string::npos) << text;
    EXPECT_EQ(Healthy(found, kRenewSoonDays), c.healthy) << c.want;
  }
  // Another window moves the flag and the verdict alike; 0 flags only what has expired.
  Findings found = Gather({}, notAfter - 24h * 3 - 1s);
  EXPECT_NE(Text(found, 4).find("3 days left  \xE2\x9A\xA0\xEF\xB8\x8F under 4 days\n"), std::string::npos);
  EXPECT_FALSE(Healthy(found, 4));
  EXPECT_NE(Text(found, 3).find("3 days left\n"), std::string::npos);
  EXPECT_TRUE(Healthy(found, 3));
  EXPECT_TRUE(Healthy(found, 0));
  EXPECT_FALSE(Healthy(Gather({}, notAfter + 1s), 0));
}

TEST_F(StatusTest, NothingStored) {
  Findings found = Gather({}, std::chrono::system_clock::now());
  EXPECT_TRUE(found.problems.empty());
  // An empty store is an answer, not an error: the JSON keeps its list, with nothing in it, and
  // the plain text names the directory that was looked at.
  EXPECT_EQ(Json(found), "{\"certificates\":[]}\n");
  EXPECT_EQ(Text(found), "no certificates stored under " + base_.str() + "/data/certificates\n");
}

// What a target is shown as: its files' word unless its last installation
// failed or was cut; files that hold the set say so beside the failure.
TEST(JudgedTest, FilesAndTheLastInstallation) {
  // Makes a record in which only the outcome and the interruption vary. The optional around it
  // lets the table put it beside std::nullopt, which stands for no record at all.
  const auto last = [](bool ok, bool interrupted = false) {
    return std::optional<store::LastInstall>(store::LastInstall{.At = "2027-03-16T05:04:00Z",
                                                                .TaskID = 9,
                                                                .Ok = ok,
                                                                .Message = ok ? "" : "x",
                                                                .DurationMs = 5,
                                                                .Output = "",
                                                                .Interrupted = interrupted});
  };
  struct Case {
    std::string_view files;
    std::optional<store::LastInstall> last;
    std::string_view want;
    bool problem;
  };
  // An interruption outranks the outcome, even a good one, and a failed outcome outranks the
  // files' word; files that match are still mentioned beside either. A good record changes nothing
  // but "never installed", which it contradicts: that becomes "unknown", and unlike the word it
  // replaces it is no problem.
  const Case cases[] = {
      {kInstalled, std::nullopt, kInstalled, false},
      {kInstalled, last(true), kInstalled, false},
      {kInstalled, last(false), kMatchLastInstallFailed, true},
      {kInstalled, last(false, true), kMatchInterrupted, true},
      {kInstalled, last(true, true), kMatchInterrupted, true},
      {kMissing, last(false), kLastInstallFailed, true},
      {kDiffers, last(true), kDiffers, true},
      {kDiffers, last(false, true), kInterrupted, true},
      {kUnknown, std::nullopt, kUnknown, false},
      {kUnknown, last(false), kLastInstallFailed, true},
      {kNeverInstalled, std::nullopt, kNeverInstalled, true},
      {kNeverInstalled, last(false), kLastInstallFailed, true},
      {kNeverInstalled, last(true), kUnknown, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.files) + (c.last ? (c.last->Ok ? " ok" : " failed") : " none") +
                 (c.last && c.last->Interrupted ? " interrupted" : ""));
    EXPECT_EQ(Judged(c.files, c.last), c.want);
    EXPECT_EQ(TargetProblem(Judged(c.files, c.last)), c.problem);
    // Each word that Judged gives here must also be in kTargetStates, or code that goes through
    // that list would miss it.
    EXPECT_NE(std::find(std::begin(kTargetStates), std::end(kTargetStates), c.want), std::end(kTargetStates));
  }
}

// A configured certificate whose first installation failed, or never came, is
// seen by every format of status: listed with its targets, a problem for the
// monitoring check, CRITICAL for the plugin, and a failed outcome (0) in the
// metrics. The same for a failure that left the files in place and for a task
// cut by a stop; a sound installation stays as it was.
TEST_F(StatusTest, AFirstInstallationThatFailedIsSeenInEveryFormat) {
  const fs::path d = base_ / "d";
  const std::string D = d.string();
  // Run reads its targets from this file, unlike Gather, which is handed them. The file lies
  // outside the two directories that each round of the loop removes, so it serves all the cases.
  WriteFile(base_ / "config/certificates.yaml",
            "certificates:\n  - id: 5\n    installations:\n"
            "      - {id: web, type: apache, config: {fullchain_path: " +
                D + "/full.pem, key_path: " + D + "/key.pem, reload: 'true'}}\n");
  const auto record = [](bool ok, bool interrupted = false) {
    return store::LastInstall{
        .At = "2027-03-16T05:04:00Z",
        .TaskID = 31,
        .Ok = ok,
        .Message = ok ? "" : "Apache install failed: apache reload failed: exit status 1",
        .DurationMs = 12,
        .Output = "",
        .Interrupted = interrupted};
  };
  // One expectation for each way of looking at the same situation. The plugin has a status of its
  // own, as it tells more than good from bad: where the other formats exit with 1, it gives 2.
  struct Case {
    const char* what;
    bool stored;                             // shop.example_5 stored and placed in the target's files
    std::optional<store::LastInstall> last;  // web's record
    std::string line;                        // in plain status
    int exit;                                // of plain, --json and --prometheus
    int pluginStatus;
    std::string said;  // in the plugin's line
    double success;    // quendril_target_last_install_success
  };
  // Some texts stop short on purpose, after "failed: ", " | " or "in ": what follows is the
  // message, or depends on the days left, and is not compared here.
  const Case cases[] = {
      {"download failed: nothing stored, nothing recorded", false, std::nullopt,
       "5 (not stored)  \xE2\x9A\xA0\xEF\xB8\x8F\n  target   web (apache): never installed\n", 1, 2,
       "QUENDRIL CRITICAL - certificate (5): target web never installed\n", 0},
      {"pair refused: recorded under the server's name, nothing stored", false, record(false),
       "5 (not stored)  \xE2\x9A\xA0\xEF\xB8\x8F\n  target   web (apache): last install failed\n"
       "           last install 2027-03-16 05:04:00 UTC (task 31, 12 ms): failed: Apache install failed: "
       "apache reload failed: exit status 1\n",
       1, 2, "QUENDRIL CRITICAL - certificate (5): target web last installation failed\n", 0},
      {"reload failed without rollback: the files hold the set", true, record(false),
       "  target   web (apache): files match, last install failed\n", 1, 2,
       "QUENDRIL CRITICAL - shop.example (5): target web last installation failed | ", 0},
      {"cut by a stop", true, record(false, true),
       "  target   web (apache): files match, interrupted\n"
       "           last install 2027-03-16 05:04:00 UTC (task 31, 12 ms): interrupted by a stop, failed: ",
       1, 2, "QUENDRIL CRITICAL - shop.example (5): target web installation interrupted by a stop | ", 0},
      {"installed", true, record(true),
       "  target   web (apache): installed\n"
       "           last install 2027-03-16 05:04:00 UTC (task 31, 12 ms): ok\n",
       0, 0, "QUENDRIL OK - 1 certificate, the first to expire shop.example (5) in ", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Takes away what the case before left in the store and in the target's files; otherwise a
    // certificate of an earlier case would make a later one look stored.
    fs::remove_all(base_ / "data");
    fs::remove_all(d);
    fs::create_directories(d);
    if (c.stored) {
      Store("shop.example", 5, 100);
      const store::StoreLocation at = store::LocationOf("shop.example_5");
      // With both files copied from the set, the files alone would say "installed". What these
      // cases differ in is the record of the last installation.
      WriteFile(d / "full.pem", ReadFile(at.FullChainFile));
      WriteFile(d / "key.pem", ReadFile(at.PrivateKeyFile));
    }
    if (c.last) {
      // The record is written under this name even when no certificate is stored. The
      // configuration knows just the ID, so the 5 at the end is what links the record to the
      // entry.
      ASSERT_TRUE(store::RecordInstall("shop.example_5", "web", *c.last));
    }

    // Runs the command in one format with both streams captured, and gives back the exit status
    // with the standard output. Standard error has to stay empty in every format, also when status
    // reports a problem.
    const auto run = [](Options::Format format) {
      testing::CaptureStdout out;
      testing::CaptureStderr err;
      const int status = status::Run({.format = format});
      EXPECT_EQ(err.Take(), "");
      return std::pair(status, out.Take());
    };
    const auto [textExit, text] = run(Options::Format::Text);
    EXPECT_EQ(textExit, c.exit);
    EXPECT_NE(text.find(c.line), std::string::npos) << text;

    const auto [jsonExit, json] = run(Options::Format::Json);
    EXPECT_EQ(jsonExit, c.exit);
    // Cuts the state out of the expected plain text, so that all formats are held to the same
    // word. "(apache): " is 10 characters long; what lies between it and the next line break is
    // the state, for example "files match, interrupted".
    const std::string state =
        c.line.substr(c.line.find("(apache): ") + 10,
                      c.line.find('\n', c.line.find("(apache): ")) - c.line.find("(apache): ") - 10);
    EXPECT_NE(json.find(R"("targets":[{"id":"web","type":"apache","state":")" + state + "\""),
              std::string::npos)
        << json;
    // The two sides must agree: the mark is there for a certificate that is not stored and absent
    // for one that is.
    EXPECT_EQ(json.find(R"("stored":false)") != std::string::npos, !c.stored) << json;

    const auto [promExit, prom] = run(Options::Format::Prometheus);
    EXPECT_EQ(promExit, c.exit);
    // The closing brace is left off because the searches below end the labels differently, one at
    // once and one after a further state label. Without a stored certificate the common name is
    // empty.
    const std::string labels = std::string("{id=\"5\",common_name=\"") + (c.stored ? "shop.example" : "") +
                               "\",target=\"web\",type=\"apache\"";
    // The line break in front ties the match to the start of a line, so that text in the middle of
    // another line cannot satisfy it.
    EXPECT_NE(prom.find("\nquendril_target_last_install_success" + labels + "} " +
                        (c.success == 1 ? "1" : "0") + "\n"),
              std::string::npos)
        << prom;
    EXPECT_NE(prom.find("\nquendril_target_state" + labels + ",state=\"" + state + "\"} 1\n"),
              std::string::npos)
        << prom;
    // A certificate that is not stored has no readable series at all, rather than one with the
    // value 0.
    EXPECT_EQ(prom.find("quendril_certificate_readable{id=\"5\"") != std::string::npos, c.stored) << prom;

    const auto [pluginExit, plugin] = run(Options::Format::Nagios);
    EXPECT_EQ(pluginExit, c.pluginStatus);
    EXPECT_TRUE(plugin.starts_with(c.said)) << plugin;
  }
}

// A stored certificate's targets are judged by the records under its own name;
// a configured one that is not stored by the records of any name for its ID,
// the newest first; a second entry of the same ID adds nothing.
TEST_F(StatusTest, ConfiguredButNotStoredCertificatesAmongTheStored) {
  Store("a.example", 1, 100);
  // Two names for ID 2 hold a record of the same target, first a success and a month later a
  // failure. The later one must decide, so the target is expected to have failed.
  ASSERT_TRUE(store::RecordInstall(
      "old.example_2", "t",
      {.At = "2027-01-01T00:00:00Z", .TaskID = 1, .Ok = true, .Message = "", .DurationMs = 1, .Output = ""}));
  ASSERT_TRUE(store::RecordInstall("new.example_2", "t",
                                   {.At = "2027-02-01T00:00:00Z",
                                    .TaskID = 2,
                                    .Ok = false,
                                    .Message = "no",
                                    .DurationMs = 1,
                                    .Output = ""}));
  ASSERT_TRUE(store::RecordInstall(
      "gone.example_4", "w",
      {.At = "2027-01-01T00:00:00Z", .TaskID = 4, .Ok = true, .Message = "", .DurationMs = 1, .Output = ""}));
  // An ID that merely begins with 2. Its record is the newest of them all and a success, so if it
  // were taken for ID 2 the target would no longer be seen as failed.
  ASSERT_TRUE(store::RecordInstall(
      "other.example_20", "t",
      {.At = "2027-03-01T00:00:00Z", .TaskID = 3, .Ok = true, .Message = "", .DurationMs = 1, .Output = ""}));
  auto targets = config::ParseCertificatesConfig(
      "certificates:\n"
      "  - {id: 3, installations: []}\n"
      "  - {id: 2, installations: [{id: t, type: iis}, {id: u, type: iis}]}\n"
      "  - {id: 1, installations: [{id: t, type: iis}]}\n"
      "  - {id: 2, installations: [{id: v, type: iis}]}\n"
      "  - {id: 4, installations: [{id: w, type: iis}]}\n");
  ASSERT_TRUE(targets) << targets.error().Message();
  Findings found = Gather(*targets, std::chrono::system_clock::now());
  // Four come from five entries: the second one for ID 2 is dropped along with its target "v". The
  // order is by ID again, not that of the configuration.
  ASSERT_EQ(found.certificates.size(), 4u);
  EXPECT_TRUE(found.problems.empty());
  const Certificate& stored = found.certificates[0].record;
  const Certificate& two = found.certificates[1].record;
  const Certificate& three = found.certificates[2].record;
  EXPECT_EQ(stored.ID, 1);
  EXPECT_FALSE(stored.NotStored());
  // The target's type is not told by files and it has no record, which for a stored certificate
  // means "unknown", not "never installed".
  EXPECT_EQ(stored.Targets.at(0).State, "unknown");
  EXPECT_EQ(two.ID, 2);
  EXPECT_TRUE(two.NotStored());
  ASSERT_EQ(two.Targets.size(), 2u);
  EXPECT_EQ(two.Targets[0].State, "last install failed");
  EXPECT_EQ(two.Targets[0].LastInstall->TaskID, 2);
  // The same lack of a record counts as "never installed" here, since nothing is stored for this
  // ID either.
  EXPECT_EQ(two.Targets[1].State, "never installed");
  EXPECT_EQ(three.ID, 3);
  EXPECT_TRUE(three.Targets.empty());
  // Installed once, by its record, but its set is gone: files cannot tell.
  EXPECT_EQ(found.certificates[3].record.Targets.at(0).State, "unknown");
  // The one stored certificate has about 100 days left, so the verdict comes from the configured
  // ones that are not stored.
  EXPECT_FALSE(Healthy(found, kRenewSoonDays));
  EXPECT_NE(Text(found).find("3 (not stored)  \xE2\x9A\xA0\xEF\xB8\x8F\n  target   none configured for 3\n"),
            std::string::npos)
      << Text(found);
  const PluginAnswer answer = Plugin(found);
  EXPECT_EQ(answer.status, 2);
  // Each certificate that is not stored gets at least one finding: its targets in trouble if there
  // are any, "never installed" if it has no targets, and "not stored" if its targets give no
  // cause. The performance data names the stored one alone, as the others have no days to measure.
  EXPECT_EQ(
      answer.line,
      "QUENDRIL CRITICAL - certificate (2): target t last installation failed; certificate (2): target u "
      "never installed; certificate (3) never installed; certificate (4) not stored | a.example_1=" +
          std::to_string(stored.DaysLeft) + ";14:;3:\n");
}

// A stored certificate as Gather finds it, for the plugin's verdicts.
Stored Held(int64_t id, const std::string& cn, int64_t days, const std::string& key = "matches",
            std::vector<Target> targets = {}) {
  Stored s;
  s.record.ID = id;
  s.record.CommonName = cn;
  s.record.DaysLeft = days;
  // The flag follows from the word, so the two cannot disagree. Any word but "matches" counts as
  // no match, be it "missing" or the text of a read error.
  s.record.KeyMatches = key == "matches";
  s.record.Targets = std::move(targets);
  s.key = key;
  // The plugin labels its performance data by the directory name, so ID 1 of a.example is expected
  // as "a.example_1".
  s.dirName = cn + "_" + std::to_string(id);
  return s;
}

// Leaving out lastOk means no record. The state is passed on as given and not judged: a target can
// be "installed" with a failed record, and the plugin is expected to name that failure all the
// same.
Target Placed(const std::string& id, const std::string& state, std::optional<bool> lastOk = std::nullopt) {
  Target t{id, "apache", state, std::nullopt};
  if (lastOk)
    t.LastInstall = store::LastInstall{.At = "2027-03-16T05:04:00Z",
                                       .TaskID = 9,
                                       .Ok = *lastOk,
                                       .Message = "",
                                       .DurationMs = 5,
                                       .Output = ""};
  return t;
}

// The monitoring-plugin line: its state and exit status, what it names (the
// worst first) and each readable certificate's days left with the thresholds.
TEST(PluginTest, StatesLinesAndPerformanceData) {
  // The Findings are built by hand, so no store or clock takes part. A case that leaves out the
  // last two fields gets the usual windows; the one with 30 and 10 makes 20 days a warning, being
  // under 30 but not under 10.
  struct Case {
    const char* what;
    Findings found;
    int status;
    std::string line;
    int64_t warnDays = kRenewSoonDays;
    int64_t critDays = kCriticalDays;
  };
  // Stands in for a problem reported by Gather; the plugin is expected to repeat it word for word.
  const std::string denied = "read /b/data/certificates: Permission denied";
  // The status numbers are not the ranking: critical (2) outranks unknown (3), which outranks
  // warning (1). The findings are named in that order too, so the second certificate's key comes
  // before the first one's 10 days, while the performance data keeps the order of the
  // certificates. With the usual windows 13 days is a warning, being under 14, and 2 days is
  // critical, being under 3. In the thresholds "14:" means that values below 14 raise the alarm.
  const Case cases[] = {
      {"nothing stored", {}, 0, "QUENDRIL OK - no certificates stored\n"},
      {"all well",
       {{Held(1, "a.example", 40), Held(2, "b.example", 20, "matches", {Placed("web", "installed", true)})},
        {}},
       0,
       "QUENDRIL OK - 2 certificates, the first to expire b.example (2) in 20 days | "
       "a.example_1=40;14:;3: b.example_2=20;14:;3:\n"},
      {"a target whose state files cannot tell is no problem",
       {{Held(1, "a.example", 40, "matches", {Placed("iis", "unknown")})}, {}},
       0,
       "QUENDRIL OK - 1 certificate, the first to expire a.example (1) in 40 days | a.example_1=40;14:;3:\n"},
      {"within the warning window",
       {{Held(1, "a.example", 13)}, {}},
       1,
       "QUENDRIL WARNING - a.example (1) expires in 13 days | a.example_1=13;14:;3:\n"},
      {"within the critical window",
       {{Held(1, "a.example", 2)}, {}},
       2,
       "QUENDRIL CRITICAL - a.example (1) expires in 2 days | a.example_1=2;14:;3:\n"},
      {"expired",
       {{Held(1, "a.example", -1)}, {}},
       2,
       "QUENDRIL CRITICAL - a.example (1) expired 1 day ago | a.example_1=-1;14:;3:\n"},
      {"windows of its own",
       {{Held(1, "a.example", 20)}, {}},
       1,
       "QUENDRIL WARNING - a.example (1) expires in 20 days | a.example_1=20;30:;10:\n",
       30,
       10},
      {"keys that do not belong or are missing",
       {{Held(1, "a.example", 40, "does not match"), Held(2, "b.example", 40, "missing")}, {}},
       2,
       "QUENDRIL CRITICAL - a.example (1): key does not match; b.example (2): key missing | "
       "a.example_1=40;14:;3: b.example_2=40;14:;3:\n"},
      {"targets that differ, are missing or whose last installation failed",
       {{Held(1, "a.example", 40, "matches",
              {Placed("w1", "differs"), Placed("w2", "missing"), Placed("w3", "installed", false)})},
        {}},
       2,
       "QUENDRIL CRITICAL - a.example (1): target w1 differs; a.example (1): target w2 missing; a.example "
       "(1): "
       "target w3 last installation failed | a.example_1=40;14:;3:\n"},
      {"the store cannot be read", {{}, {denied}}, 3, "QUENDRIL UNKNOWN - " + denied + "\n"},
      {"a key that cannot be read",
       {{Held(1, "a.example", 40, "/b/key.key: Permission denied")}, {}},
       3,
       "QUENDRIL UNKNOWN - a.example (1): key /b/key.key: Permission denied | a.example_1=40;14:;3:\n"},
      {"what is known to be critical outranks what could not be read, which outranks a warning",
       {{Held(1, "a.example", 10), Held(2, "b.example", 40, "does not match")}, {denied}},
       2,
       "QUENDRIL CRITICAL - b.example (2): key does not match; " + denied +
           "; a.example (1) expires in 10 days | a.example_1=10;14:;3: b.example_2=40;14:;3:\n"},
      // Server text cannot end the summary early, break the line or the label.
      {"a name with blanks, quotes, a bar and an equals sign",
       {{Held(5, "it's a | b=c\n", 2)}, {}},
       2,
       "QUENDRIL CRITICAL - it's a \\x7c b=c\\n (5) expires in 2 days | "
       "'it''s a \\x7c b\\x3dc\\n_5'=2;14:;3:\n"},
      {"more than five findings",
       {{Held(1, "a", 40, "matches",
              {Placed("t1", "missing"), Placed("t2", "missing"), Placed("t3", "missing"),
               Placed("t4", "missing"), Placed("t5", "missing"), Placed("t6", "missing"),
               Placed("t7", "missing")})},
        {}},
       2,
       "QUENDRIL CRITICAL - a (1): target t1 missing; a (1): target t2 missing; a (1): target t3 missing; a "
       "(1): "
       "target t4 missing; a (1): target t5 missing; and 2 more | a_1=40;14:;3:\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const PluginAnswer answer = Plugin(c.found, c.warnDays, c.critDays);
    EXPECT_EQ(answer.status, c.status);
    // The whole line is compared, and with it the limit of five findings: seven missing targets
    // give five names and "and 2 more". It also covers the escapes. A bar would start the
    // performance data, so it becomes \x7c in both parts. In a label the equals sign is escaped as
    // well, the single quote is doubled and the whole is put in quotes.
    EXPECT_EQ(answer.line, c.line);
  }
}

// The command itself: the one line on standard output, nothing on standard
// error even when the store cannot be read.
TEST_F(StatusTest, NagiosFormatPrintsTheOneLine) {
  // An empty list is still a configuration that Run can read, so the outcome depends on the store
  // alone.
  WriteFile(base_ / "config/certificates.yaml", "certificates: []\n");
  Options options;
  options.format = Options::Format::Nagios;
  {
    // The block ends both captures before the second run sets up its own.
    Store("a.example", 1, 20);
    testing::CaptureStdout out;
    testing::CaptureStderr err;
    EXPECT_EQ(status::Run(options), 0);
    // The search stops after the first digit: some time has passed since the certificate was made
    // for 20 days, so 19 whole days are left.
    EXPECT_TRUE(
        out.Take().starts_with("QUENDRIL OK - 1 certificate, the first to expire a.example (1) in 1"));
    EXPECT_EQ(err.Take(), "");
  }
  fs::remove_all(base_ / "data");
  // A plain file in place of the directory makes the listing fail for every user; taking away
  // permissions would not stop root.
  WriteFile(base_ / "data/certificates", "not a directory\n");
  testing::CaptureStdout out;
  testing::CaptureStderr err;
  EXPECT_EQ(status::Run(options), 3);
  // The reason has to be on standard output, in the plugin's one line, since that is where a
  // monitoring system looks for it.
  EXPECT_EQ(out.Take(), "QUENDRIL UNKNOWN - read " + base_.str() + "/data/certificates: not a directory\n");
  EXPECT_EQ(err.Take(), "");
}

}  // namespace
}  // namespace quendril::status
