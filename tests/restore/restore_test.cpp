/*
 * Runs restore and deploy against a store on disk that holds real keys and certificates, while the
 * installers and the record of outcomes are lambdas that note their calls. RestoreTest makes the
 * key material for each test, and Stored lays out live set, backup set and keys from it. The table
 * tests take every case through the same steps: wipe data/, write the configuration, store the
 * sets, snapshot the tree, run the command with its output captured, then compare status, output,
 * tree and calls. The snapshot has to fall between storing and running, because the expected tree
 * is derived from it. Two more tests cover a store that is held and a dry run.
 */
#include "app/restore/restore.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/paths/paths.hpp"
#include "app/store/layout.hpp"
#include "app/store/lock.hpp"
#include "app/store/names.hpp"
#include "tests/store/store_fixture.hpp"

namespace quendril::restore {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::Swapped;
using testing::Tree;
using testing::WriteFile;

// The order of the targets matters: the expected output and the handed lists name web before edge.
// The paths under /nowhere can stay missing because the installers here write no files.
const std::string kTwoTargets =
    "certificates:\n  - id: 4\n    installations:\n"
    "      - {id: web, type: bundle, config: {path: /nowhere/web.pem, reload: 'true'}}\n"
    "      - {id: edge, type: apache, config: {fullchain_path: /nowhere/f.pem, key_path: /nowhere/k.pem, "
    "reload: 'true'}}\n";

// What the installer of one target was handed: the files at the location it
// got, read when it ran.
struct Handed {
  // Contents rather than paths, since the same path holds another set after a restore.
  std::string target, cert, key;
  // Lets whole vectors be compared, so a wrong order, a missing target or a target handed the
  // wrong key each fail the test.
  bool operator==(const Handed&) const = default;
};

// Holds the key material and the two logs that the lambdas of deps() write to. One fixture serves
// all cases of a table test, so the logs have to be cleared for each case.
class RestoreTest : public testing::StoreBase {
 protected:
  void SetUp() override {
    StoreBase::SetUp();
    // Set A and its renewal A2 share key k1; set B has key k2; k3 belongs to none.
    const fs::path m = base_ / "made";
    // Lies beside data/, not in it, so the files made here do not show up in the snapshots and
    // survive the wiping of data/.
    fs::create_directories(m);
    for (const char* k : {"k1", "k2", "k3"}) {
      // Real keys are needed because the commands check whether a key belongs to a certificate.
      // Three separate runs give three different keys.
      testing::OpenSSL({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-out",
                        (m / k).string()});
      made_[k] = ReadFile(m / k);
    }
    // The pairs decide which key fits: A and A2 both go with k1, B with k2. The O in the subject
    // sets A apart from A2, so a test can tell which of the two was handed over although their key
    // is the same. Two days of validity keep them unexpired for the dry run's check.
    for (const auto& [name, key] : {std::pair{"A", "k1"}, {"A2", "k1"}, {"B", "k2"}}) {
      testing::OpenSSL({"req", "-new", "-x509", "-key", (m / key).string(), "-days", "2", "-subj",
                        std::string("/CN=shop.example/O=") + name, "-out", (m / name).string()});
      made_[name] = ReadFile(m / name);
    }
  }

  // Stores under {cn}_4 the sets and keys named (made_'s names; "" for none).
  void Stored(const std::string& cn, const std::string& live, const std::string& backup,
              const std::string& key, const std::string& previousKey) {
    // With the ID fixed at 4, shop.example becomes shop.example_4, the name seen in the expected
    // output and paths.
    const std::string dirName = store::DirName(cn, 4);
    const store::StoreLocation now = store::LocationOf(dirName), before = store::BackupLocationOf(dirName);
    // An empty name leaves the files out altogether instead of writing empty ones, which is how a
    // case gets a store without a backup set or without a key.
    if (!live.empty()) {
      WriteFile(now.CertFile, made_.at(live));
      // Plain text naming its set, so the chain can be seen to move along with its certificate.
      // The restore cases get by with it; the deploy tests write a real certificate over it.
      WriteFile(now.ChainFile, "chain of " + live);
    }
    if (!backup.empty()) {
      WriteFile(before.CertFile, made_.at(backup));
      WriteFile(before.ChainFile, "chain of " + backup);
    }
    // The keys are stored independently of the certificates, so a case can pair a set with a key
    // that does not belong to it.
    if (!key.empty()) WriteFile(now.PrivateKeyFile, made_.at(key));
    if (!previousKey.empty()) WriteFile(before.PrivateKeyFile, made_.at(previousKey));
  }

  // The installation's own road with stand-ins for the installers: each
  // records what it was handed; the target "bad" fails.
  // What data/ holds but the lock files, which restore makes when they are missing.
  Tree Stored() const {
    Tree tree = testing::ReadTree(base_ / "data");
    tree.erase(".agent.lock");
    tree.erase(".operation.lock");
    return tree;
  }

  // The lambdas hold this, so the result must not be used after the fixture is gone.
  targets::Deps deps() {
    targets::Deps d;
    d.install = [this](const installers::Kind&, const config::Installation& target,
                       const store::StoreLocation& at, const installers::Host&) -> Result<void> {
      // Reads the files during the call, so the log shows what was live when the installer ran.
      // The entry is made before the failure below, so a target that fails is logged as handed
      // too.
      handed_.push_back({target.ID, ReadFile(at.CertFile), ReadFile(at.PrivateKeyFile)});
      if (target.ID == "bad") return Fail(Error("reload failed"));
      return {};
    };
    // Flattens an outcome to one line such as "shop.example_4 web task 0 ok", which the tests can
    // compare as text.
    d.record = [this](std::string_view dirName, const std::string& target, const store::LastInstall& last) {
      recorded_.push_back(std::string(dirName) + " " + target + " task " + std::to_string(last.TaskID) +
                          (last.Ok ? " ok" : " failed"));
    };
    return d;
  }

  // Contents by the short names used in the cases: A, A2 and B for certificates, k1 to k3 for
  // keys. Lookups use at(), so a misspelt name throws instead of storing an empty file.
  std::map<std::string, std::string> made_;
  // In the order the installers ran.
  std::vector<Handed> handed_;
  std::vector<std::string> recorded_;
};

// Every way a restore ends. A refusal prints why, changes nothing under data/
// and installs nothing; a restore exchanges the live set with the backup (and
// the keys when the backup goes with the previous one) before any installer
// runs, so each target is handed the backup set and the key that belongs to it.
TEST_F(RestoreTest, RefusesOrPutsTheBackupBackWithItsKey) {
  // What the run is expected to exchange. Keys move just together with the certificates, when the
  // current key does not belong to the backup but the previous one does.
  enum class Moved { Nothing, Certificates, CertificatesAndKeys };
  const std::string d = (base_ / "data").string();
  // Designated initialisers have to follow the order of these members. A member that a row leaves
  // out keeps its default, so a row names just what sets it apart.
  const struct Case {
    const char* name;
    std::string id = "4";
    std::string yaml = kTwoTargets;
    std::vector<std::string> stored = {};  // common names stored, with the sets below
    // Names in made_, or "" for a file that is not stored. With live B, backup A, key k2 and
    // previousKey k1, the backup fits the previous key alone, so both pairs change places.
    std::string live = "", backup = "", key = "", previousKey = "";
    // 0 when everything went through, 1 for a refusal or a target that failed, 2 for an ID that
    // cannot be read as one.
    int status = 0;
    std::string out = "", err = "";
    Moved moved = Moved::Nothing;
    std::vector<std::string> handed = {};  // the targets, each handed set A with key k1
  } cases[] = {
      {.name = "the backup goes back with the current key, which belongs to it",
       .stored = {"shop.example"},
       .live = "A2",
       .backup = "A",
       .key = "k1",
       .previousKey = "k3",
       .status = 0,
       .out = "restore: shop.example_4: the backup set is live again; the replaced set is the backup\n"
              "ok      web (bundle)\nok      edge (apache)\n",
       .moved = Moved::Certificates,
       .handed = {"web", "edge"}},
      {.name = "the current key is kept when both belong",
       .stored = {"shop.example"},
       .live = "A2",
       .backup = "A",
       .key = "k1",
       .previousKey = "k1",
       .status = 0,
       .out = "restore: shop.example_4: the backup set is live again; the replaced set is the backup\n"
              "ok      web (bundle)\nok      edge (apache)\n",
       .moved = Moved::Certificates,
       .handed = {"web", "edge"}},
      {.name = "the backup goes back with the previous key",
       .stored = {"shop.example"},
       .live = "B",
       .backup = "A",
       .key = "k2",
       .previousKey = "k1",
       .status = 0,
       .out = "restore: shop.example_4: the backup set is live again with its key; the replaced set is the "
              "backup\nok      web (bundle)\nok      edge (apache)\n",
       .moved = Moved::CertificatesAndKeys,
       .handed = {"web", "edge"}},
      {.name = "a target that fails makes the status 1, the others are installed",
       .yaml = "certificates:\n  - id: 4\n    installations:\n"
               "      - {id: bad, type: bundle, config: {path: /nowhere/b.pem, reload: 'true'}}\n"
               "      - {id: web, type: bundle, config: {path: /nowhere/web.pem, reload: 'true'}}\n",
       .stored = {"shop.example"},
       .live = "B",
       .backup = "A",
       .key = "k2",
       .previousKey = "k1",
       .status = 1,
       .out = "restore: shop.example_4: the backup set is live again with its key; the replaced set is the "
              "backup\nfailed  bad (bundle): Bundle install failed: reload failed\nok      web (bundle)\n",
       .moved = Moved::CertificatesAndKeys,
       .handed = {"bad", "web"}},
      {.name = "no targets",
       .yaml = "certificates:\n  - id: 4\n    installations: []\n",
       .stored = {"shop.example"},
       .live = "A2",
       .backup = "A",
       .key = "k1",
       .status = 0,
       .out = "restore: shop.example_4: the backup set is live again; the replaced set is the backup\n"
              "restore: no targets configured for 4\n",
       .moved = Moved::Certificates},
      {.name = "no backup set",
       .stored = {"shop.example"},
       .live = "B",
       .key = "k2",
       .previousKey = "k1",
       .status = 1,
       .err = "restore: certificate 4 has no backup set to restore (open " + d +
              "/certificates/shop.example_4/backup/cert.pem: no such file or directory)\n",
       .moved = Moved::Nothing},
      {.name = "neither key belongs to the backup",
       .stored = {"shop.example"},
       .live = "B",
       .backup = "A",
       .key = "k2",
       .previousKey = "k3",
       .status = 1,
       .err = "restore: neither the current key nor the previous one belongs to " + d +
              "/certificates/shop.example_4/backup/cert.pem\n",
       .moved = Moved::Nothing},
      {.name = "the current key does not belong and there is no previous one",
       .stored = {"shop.example"},
       .live = "B",
       .backup = "A",
       .key = "k2",
       .status = 1,
       .err = "restore: neither the current key nor the previous one belongs to " + d +
              "/certificates/shop.example_4/backup/cert.pem\n",
       .moved = Moved::Nothing},
      {.name = "stored under two names",
       .stored = {"www.example", "shop.example"},
       .live = "B",
       .backup = "A",
       .key = "k2",
       .previousKey = "k1",
       .status = 1,
       .err = "restore: certificate 4 is stored under more than one name: shop.example_4 www.example_4\n",
       .moved = Moved::Nothing},
      {.name = "nothing stored",
       .status = 1,
       .err = "restore: no certificate 4 is stored\n",
       .moved = Moved::Nothing},
      {.name = "no entry for the certificate",
       .yaml = "certificates:\n  - id: 5\n    installations: []\n",
       .stored = {"shop.example"},
       .live = "B",
       .backup = "A",
       .key = "k2",
       .previousKey = "k1",
       .status = 1,
       .err = "restore: certificate 4 has no entry in " + base_.str() + "/config/certificates.yaml\n",
       .moved = Moved::Nothing},
      {.name = "no certificate ID",
       .id = "4x",
       .stored = {"shop.example"},
       .live = "B",
       .backup = "A",
       .key = "k2",
       .previousKey = "k1",
       .status = 2,
       .err = "\xE2\x9A\xA0\xEF\xB8\x8F restore needs a certificate ID: 4x\n",
       .moved = Moved::Nothing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes away what the previous case stored or moved, so a case does not depend on those before
    // it.
    fs::remove_all(base_ / "data");
    fs::create_directory(base_ / "data");
    // Replaces the permissions outright, so the directory is open to its owner alone whatever the
    // umask of the test run.
    fs::permissions(base_ / "data", fs::perms::owner_all);
    // The configuration lies under config/, which the wiping above does not reach, so each case
    // writes its own over the last.
    WriteFile(paths::CertConfigYaml(), c.yaml);
    // Every name gets the same sets. Two names give two directories for ID 4, which restore must
    // refuse because the ID no longer picks one.
    for (const std::string& cn : c.stored) Stored(cn, c.live, c.backup, c.key, c.previousKey);
    // Taken after storing and before the run: the expected tree is this one with its parts
    // exchanged.
    const Tree before = Stored();
    handed_.clear();
    recorded_.clear();

    testing::CaptureStdout out;
    testing::CaptureStderr err;
    const int status = restore::Run(c.id, deps());
    const std::string printed = out.Take(), complained = err.Take();

    EXPECT_EQ(status, c.status);
    EXPECT_EQ(printed, c.out);
    EXPECT_EQ(complained, c.err);
    // Starts from the snapshot, so a refusal expects the tree unchanged, and a restore expects the
    // replaced set to be kept as the backup, not lost.
    Tree want = before;
    // Holds for both kinds of move. In the case with live B and backup A, cert/ must end up with A
    // and backup/ with B.
    if (c.moved != Moved::Nothing) {
      want = Swapped(want, "certificates/shop.example_4/cert/", "certificates/shop.example_4/backup/");
    }
    // Where the current key already fits, this is skipped: with key k1 and previousKey k3, k1 must
    // stay in new/ and k3 in backup/.
    if (c.moved == Moved::CertificatesAndKeys) {
      want = Swapped(want, "private/shop.example_4/new/", "private/shop.example_4/backup/");
    }
    // Compares the whole tree, so a file left over or lost anywhere under data/ fails the case as
    // well.
    EXPECT_EQ(Stored(), want);
    std::vector<Handed> wantHanded;
    std::vector<std::string> wantRecorded;
    // A refusal lists no targets, so both expected logs stay empty and any installer call fails
    // the case.
    for (const std::string& target : c.handed) {
      // The successful cases all have A as the backup, and k1 is the key that belongs to it,
      // whether it was the current or the previous one.
      wantHanded.push_back({target, made_.at("A"), made_.at("k1")});
      wantRecorded.push_back("shop.example_4 " + target + " task 0 " + (target == "bad" ? "failed" : "ok"));
    }
    EXPECT_EQ(handed_, wantHanded);
    EXPECT_EQ(recorded_, wantRecorded) << "each target's outcome kept as the restore's (task 0)";
  }
}

// While another process holds the store (here another open file of this
// one's), a restore says what it waits for and, when the wait runs out, gives
// up with status 1: nothing under data/ moved, no target was touched.
TEST_F(RestoreTest, GivesUpChangingNothingWhileTheStoreIsHeld) {
  WriteFile(paths::CertConfigYaml(), kTwoTargets);
  // A set that could be restored, so the lock is the one thing in the way; the second run below
  // shows it.
  Stored("shop.example", "B", "A", "k2", "k1");
  const Tree before = Stored();
  // A wait of zero takes the lock at once or not at all. The result has two layers, checked in
  // turn below: whether the call worked, and whether it got the lock.
  auto held = store::LockOperation(std::chrono::milliseconds(0));
  ASSERT_TRUE(held && *held);

  testing::CaptureStdout out;
  testing::CaptureStderr err;
  // A short wait keeps the test quick; the messages below repeat it as 150ms.
  const int status = restore::Run("4", deps(), std::chrono::milliseconds(150));
  const std::string printed = out.Take(), complained = err.Take();

  // The lock is held by this very process, so the PID in the message is the test's own.
  const std::string who = "another command (PID " + std::to_string(::getpid()) + ")";
  EXPECT_EQ(status, 1);
  EXPECT_EQ(printed, "");
  // The first line comes from the start of the wait and the second from its end, so both are
  // expected although nothing was restored.
  EXPECT_EQ(complained, "restore: waiting up to 150ms for " + who + " to end\nrestore: " + who +
                            " did not end within 150ms; nothing was changed\n");
  EXPECT_EQ(Stored(), before);
  EXPECT_TRUE(handed_.empty());
  EXPECT_TRUE(recorded_.empty());

  // Once it is free, the same restore goes through.
  **held = store::Lock();
  // Assigning an empty Lock dropped the one that was held, so this run gets the store within the
  // same 150ms.
  testing::CaptureStdout again;
  EXPECT_EQ(restore::Run("4", deps(), std::chrono::milliseconds(150)), 0);
  // Just the start is compared, since the lines of the two targets follow. "With its key" fits the
  // sets stored above: A belongs to k1, the previous key.
  EXPECT_TRUE(again.Take().starts_with("restore: shop.example_4: the backup set is live again with its key"));
}

// deploy installs the live set again, as a task would: the pair checked
// first (a set that no server can use touches no target), the set itself
// left as it is, and each target's outcome recorded as deploy's.
TEST_F(RestoreTest, DeployInstallsTheLiveSetAgainOrRefuses) {
  const std::string d = (base_ / "data").string();
  // Has no backup or previous key to choose: where a set is stored, the backup is A and there is
  // no previous key, as deploy is about the live set.
  const struct Case {
    const char* name;
    std::string id = "4";
    std::string yaml = kTwoTargets;
    std::string live = "", key = "";
    // For this row err holds just the start of the message; the end is checked on its own after
    // the run.
    bool keyInChain = false;  // a key after the chain's certificate
    int status = 0;
    std::string out = "", err = "";
    std::vector<std::string> handed = {};  // each handed set A2 with key k1
  } cases[] = {
      {.name = "the live set into every target",
       .live = "A2",
       .key = "k1",
       .out =
           "deploy: shop.example_4: installing the live set\nok      web (bundle)\nok      edge (apache)\n",
       .handed = {"web", "edge"}},
      {.name = "a target that fails makes the status 1, the others are installed",
       .yaml = "certificates:\n  - id: 4\n    installations:\n"
               "      - {id: bad, type: bundle, config: {path: /nowhere/b.pem, reload: 'true'}}\n"
               "      - {id: web, type: bundle, config: {path: /nowhere/web.pem, reload: 'true'}}\n",
       .live = "A2",
       .key = "k1",
       .status = 1,
       .out = "deploy: shop.example_4: installing the live set\n"
              "failed  bad (bundle): Bundle install failed: reload failed\nok      web (bundle)\n",
       .handed = {"bad", "web"}},
      {.name = "a key that does not belong touches no target",
       .live = "B",
       .key = "k1",
       .status = 1,
       .err = "deploy: " + d +
              "/certificates/shop.example_4/cert/cert.pem: private key does not match the certificate; no "
              "target was touched\n"},
      {.name = "no key",
       .live = "A2",
       .status = 1,
       .err = "deploy: no key: open " + d +
              "/private/shop.example_4/new/key.key: no such file or directory; no target was touched\n"},
      {.name = "a chain that carries a private key touches no target",
       .live = "A2",
       .key = "k1",
       .keyInChain = true,
       .status = 1,
       .err = "deploy: " + d + "/certificates/shop.example_4: chain holds a private key"},
      {.name = "nothing stored", .status = 1, .err = "deploy: no certificate 4 is stored\n"},
      {.name = "no entry for the certificate",
       .yaml = "certificates:\n  - id: 5\n    installations: []\n",
       .live = "A2",
       .key = "k1",
       .status = 1,
       .err = "deploy: certificate 4 has no entry in " + base_.str() + "/config/certificates.yaml\n"},
      {.name = "no certificate ID",
       .id = "four",
       .status = 2,
       .err = "\xE2\x9A\xA0\xEF\xB8\x8F deploy needs a certificate ID: four\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(base_ / "data");
    fs::create_directory(base_ / "data");
    fs::permissions(base_ / "data", fs::perms::owner_all);
    WriteFile(paths::CertConfigYaml(), c.yaml);
    // Without a live set nothing is stored at all, not even a backup. The row with the ID "four"
    // relies on this too: it gets status 2 and not the message about a missing certificate, so the
    // ID is looked at first.
    if (!c.live.empty()) {
      // The backup A shares key k1 with A2 but has other contents, so a deploy that took the wrong
      // set would show in the log.
      Stored("shop.example", c.live, "A", c.key, "");
      // A chain of certificates alone, as the task stores it.
      WriteFile(store::LocationOf("shop.example_4").ChainFile,
                made_.at("B") + (c.keyInChain ? made_.at("k2") : ""));
    }
    const Tree before = Stored();
    handed_.clear();
    // Used in place of the fixture's log, because deploy's outcomes are also checked for who made
    // them, which the lambda from deps() leaves out.
    std::vector<std::string> recorded;
    targets::Deps d = deps();
    // Holds the local log by reference, which is fine as both live until the end of this round of
    // the loop.
    d.record = [&](std::string_view dirName, const std::string& target, const store::LastInstall& last) {
      recorded.push_back(std::string(dirName) + " " + target + " task " + std::to_string(last.TaskID) +
                         " by " + last.By + (last.Ok ? " ok" : " failed"));
    };

    testing::CaptureStdout out;
    testing::CaptureStderr err;
    // The false asks for a real deploy and not a dry run, so the installers do get called.
    const int status = restore::Deploy(c.id, false, d);
    const std::string printed = out.Take(), complained = err.Take();

    EXPECT_EQ(status, c.status);
    EXPECT_EQ(printed, c.out);
    // The middle of this message is left open: its start and its end are compared, and the other
    // rows are compared in full.
    if (c.keyInChain) {
      EXPECT_TRUE(complained.starts_with(c.err)) << complained;
      EXPECT_TRUE(complained.ends_with("; no target was touched\n")) << complained;
    } else {
      EXPECT_EQ(complained, c.err);
    }
    EXPECT_EQ(Stored(), before) << "the stored sets stay as they are";
    std::vector<Handed> wantHanded;
    std::vector<std::string> wantRecorded;
    for (const std::string& target : c.handed) {
      // The live set, unlike in the restore test, where the backup A is expected.
      wantHanded.push_back({target, made_.at("A2"), made_.at("k1")});
      wantRecorded.push_back("shop.example_4 " + target + " task 0 by deploy " +
                             (target == "bad" ? "failed" : "ok"));
    }
    EXPECT_EQ(handed_, wantHanded);
    EXPECT_EQ(recorded, wantRecorded);
  }
}

// deploy --dry-run says what check says of that certificate's targets and of
// its stored set, and touches nothing.
TEST_F(RestoreTest, DeployDryRunChecksAndChangesNothing) {
  const std::string yaml = paths::CertConfigYaml();
  WriteFile(yaml,
            "certificates:\n"
            "  - id: 3\n    installations:\n"
            "      - {id: other, type: bundle}\n"
            "  - id: 4\n    installations:\n"
            "      - {id: web, type: bundle, config: {path: " +
                base_.str() +
                "/web.pem, reload: 'true'}}\n"
                "      - {id: edge, type: bundle, config: {path: /nowhere/e.pem, relaod: 'true'}}\n");
  Stored("shop.example", "A2", "A", "k1", "");
  // The chain has to be a real certificate here, since the set is checked and the text that Stored
  // writes is not one.
  WriteFile(store::LocationOf("shop.example_4").ChainFile, made_.at("B"));
  const Tree before = Stored();
  {
    // The block ends this capture before the second run starts its own.
    testing::CaptureStdout out;
    EXPECT_EQ(restore::Deploy("4", true, deps()), 1);
    // The misspelt key counts twice, as a missing reload and as an unknown key; with the missing
    // directory that makes 3 problems and status 1. The lines that start with ok do not count.
    EXPECT_EQ(out.Take(),
              "problem " + yaml + ":8: certificate 4, target edge (bundle): missing reload\n" + "problem " +
                  yaml + ":8: certificate 4, target edge (bundle): unknown key \"relaod\" " + "in config\n" +
                  "problem " + yaml +
                  ":8: certificate 4, target edge (bundle): path: directory /nowhere does not exist\n" +
                  "ok      target web (bundle)\n" +
                  "ok      the live set of shop.example_4: its key belongs to it and it has not "
                  "expired\n" +
                  "deploy --dry-run: 3 problems; nothing was changed\n");
  }
  // A set whose key does not belong is what deploy would refuse: a problem too.
  WriteFile(store::LocationOf("shop.example_4").PrivateKeyFile, made_.at("k2"));
  {
    testing::CaptureStdout out;
    EXPECT_EQ(restore::Deploy("4", true, deps()), 1);
    // The lines about the targets are the same as before, so this looks just for the one about the
    // set: A2 goes with k1, and k2 is now in its place.
    EXPECT_NE(out.Take().find("problem the live set of shop.example_4: " + (base_ / "data").string() +
                              "/certificates/shop.example_4/cert/cert.pem: private key does not match the "
                              "certificate\n"),
              std::string::npos);
  }
  // Puts back the key that the test itself exchanged; otherwise the comparison with the snapshot
  // would fail for a change that deploy did not make.
  WriteFile(store::LocationOf("shop.example_4").PrivateKeyFile, made_.at("k1"));
  WriteFile(yaml, kTwoTargets);
  // Covers both dry runs, as the log is not cleared between them.
  EXPECT_TRUE(handed_.empty()) << "no installer ran";
  EXPECT_EQ(Stored(), before);
}

}  // namespace
}  // namespace quendril::restore
