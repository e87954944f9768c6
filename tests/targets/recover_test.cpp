// The recovery at start as a table: a record and the files a cut left, laid
// out as the agent lays them, then Recover, then the tree of the target's
// folder, the store and the report's line.
#include "app/targets/recover.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "app/store/disk.hpp"
#include "app/store/intent.hpp"
#include "app/store/layout.hpp"
#include "app/utils/fd/fd.hpp"
#include "app/utils/file/replace.hpp"
#include "tests/store/store_fixture.hpp"

namespace quendril::targets {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::ReadTree;
using testing::Tree;
using testing::WriteFile;

// lstat looks at the name itself, so a symbolic link gives its own inode. A missing name gives 0.
int64_t Ino(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_ino) : 0;
}
int64_t Dev(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_dev) : 0;
}
// Goes through the store's own ContentSum, so a recorded sum is made the way the code under test
// makes it.
std::string Sum(const fs::path& p) {
  Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  return store::ContentSum(fd.Get());
}

// Two pairs that belong together, made once: the store's look after a cut
// that left no readable record asks openssl whether a key fits.
struct Pairs {
  std::string oldCert, oldKey, newCert, newKey;
};
const Pairs& MadePairs() {
  // Built on first use and then shared by the tests of this program. The texts are read into
  // strings before the temporary directory goes away. Both certificates are for the same name, so
  // only the key tells which pair a file belongs to.
  static const Pairs pairs = [] {
    testing::TempDir dir;
    testing::SelfSigned(dir / "old", "k.test");
    testing::SelfSigned(dir / "new", "k.test");
    return Pairs{ReadFile(dir / "old/cert.pem"), ReadFile(dir / "old/key.pem"),
                 ReadFile(dir / "new/cert.pem"), ReadFile(dir / "new/key.pem")};
  }();
  return pairs;
}

// A target folder (full.pem and key.pem of one apache target "web" of
// certificate 1, reloaded by appending to `reloads`), the store of k.test_1,
// and what the installation does to them, step by step, as the agent does it.
class RecoverTest : public testing::StoreBase {
 protected:
  void SetUp() override {
    StoreBase::SetUp();
    ::umask(022);
    // Resolves links in the temporary path, so that the settings and the records spell the folder
    // in one way.
    www_ = fs::canonical(www.path());
    WriteFile(www_ / "full.pem", "OLD CERT\n");
    WriteFile(www_ / "key.pem", "OLD KEY\n", 0600);
    Configure("");
  }

  // certificates.yaml's one target, with the settings given beside its files and reload.
  void Configure(const std::string& reload, std::map<std::string, std::string> extra = {}) {
    extra["fullchain_path"] = (www_ / "full.pem").string();
    extra["key_path"] = (www_ / "key.pem").string();
    // The command leaves one line per run before the appended text takes effect. With "; exit 3"
    // it becomes "echo r >> '.../reloads'; exit 3": the run is counted and then fails.
    extra["reload"] = "echo r >> '" + (www_ / "reloads").string() + "'" + reload;
    config::CertificateConfig entry;
    entry.ID = 1;
    entry.Installations = {config::Installation{"web", "apache", std::move(extra)}};
    configured_.Certificates = {std::move(entry)};
  }

  // A fresh file beside `name` as the installation makes it, and its record.
  store::FilePlace Fresh(const std::string& name, const std::string& content) {
    // Call this before Place for the same name. The previous file's identity is read from the live
    // name, and after a Place that name is already the new file.
    store::FilePlace f{.destination = (www_ / name).string(),
                       .dir = www_.string(),
                       .dirDev = Dev(www_),
                       .dirIno = Ino(www_),
                       .name = name,
                       .temp = file::TempName(name),
                       .kept = file::TempName(name, "old")};
    WriteFile(www_ / f.temp, content, 0600);
    // A rename keeps the inode, so this number still identifies the new file once it has its final
    // name.
    f.newIno = Ino(www_ / f.temp);
    f.hadOld = fs::exists(www_ / name);
    if (f.hadOld) {
      // Place keeps the previous file by a hard link, so device, inode, size and sum recorded here
      // also fit the file under its kept name.
      f.oldDev = Dev(www_ / name);
      f.oldIno = Ino(www_ / name);
      f.oldSize = static_cast<int64_t>(fs::file_size(www_ / name));
      f.oldSum = Sum(www_ / name);
    }
    return f;
  }
  // The rename of Commit: the previous file kept by its hidden second name.
  void Place(const store::FilePlace& f) {
    // The link comes first: from then on the old content has a second name, and the rename
    // replaces the live name in one step, so the name is never missing.
    ASSERT_EQ(::link((www_ / f.name).c_str(), (www_ / f.kept).c_str()), 0);
    ASSERT_EQ(::rename((www_ / f.temp).c_str(), (www_ / f.name).c_str()), 0);
  }
  // Restore: the previous file back under its name.
  void PutBack(const store::FilePlace& f) {
    // The rename uses up the kept name and drops the new file that stood under the live one, so no
    // hidden file is left for this place.
    ASSERT_EQ(::rename((www_ / f.kept).c_str(), (www_ / f.name).c_str()), 0);
  }

  // A record of task 7 for k.test_1 with the target's files in `phase`.
  store::Intent Record(std::string_view phase, std::vector<store::FilePlace> files,
                       std::string_view after = {}) {
    // The task number 7 is what the tests later expect in the recovered result. A record from this
    // helper has one target and no sets; tests of the store fill in sets or moves themselves.
    store::Intent r{.operation = "CERT_INSTALL", .taskId = 7, .dirName = "k.test_1"};
    r.targets.push_back(store::TargetPlace{.target = "web",
                                           .type = "apache",
                                           .certificate = 0,
                                           .phase = std::string(phase),
                                           .after = std::string(after),
                                           .files = std::move(files)});
    return r;
  }
  // Written by the store's own writer, so Recover reads the real format. Call it after the files
  // are laid out, since the record carries their inodes.
  void Leave(const store::Intent& r) { ASSERT_TRUE(store::WriteIntent(r).has_value()); }

  // Recover, with each recorded outcome kept.
  Result<std::optional<Recovered>> Run() {
    Deps deps;
    // Turns each outcome into a short text, "web ok" or "web failed, interrupted", so that a test
    // can compare the whole list, including how many outcomes were recorded.
    deps.record = [this](std::string_view, const std::string& target, const store::LastInstall& last) {
      recorded_.push_back(target + (last.Ok ? " ok" : " failed") + (last.Interrupted ? ", interrupted" : ""));
    };
    // Recover may print while it works; the captured text is dropped to keep it out of the test's
    // own output.
    testing::CaptureStdout quiet;
    auto r = Recover(configured_, deps);
    quiet.Take();
    return r;
  }
  // The target's folder: each file with its content, hidden ones included.
  Tree Target() const {
    Tree t = ReadTree(www_);
    // The reload counter lies in the same folder but is no file of the target; Reloads looks at it
    // separately.
    t.erase("reloads");
    return t;
  }
  int Reloads() const {
    // One line stands for one run of the reload command. No file means the command never ran.
    return fs::exists(www_ / "reloads")
               ? static_cast<int>(testing::SplitLines(ReadFile(www_ / "reloads")).size())
               : 0;
  }

  testing::TempDir www;
  fs::path www_;
  config::CertificatesConfig configured_;
  std::vector<std::string> recorded_;
};

// The trees are compared whole, so these two also demand that no temporary or kept file is left
// beside the pair.
const Tree kOld = {{"full.pem", "OLD CERT\n"}, {"key.pem", "OLD KEY\n"}};
const Tree kNew = {{"full.pem", "NEW CERT\n"}, {"key.pem", "NEW KEY\n"}};

// Each phase a cut can leave a target in, and the rollback's two causes:
// the files the next start leaves, how often it reloads, and what it says.
TEST_F(RecoverTest, EachPhaseOfATargetEndsInOnePair) {
  struct Row {
    const char* name;
    std::string reload;                         // appended to the reload command
    std::map<std::string, std::string> config;  // more settings
    std::function<store::Intent()> lay;
    Tree want;
    int reloads;
    std::string says;  // what the target's part of the line says
    std::string recorded;
  };
  // The layouts are functions because inodes and temporary names must come from the folder as the
  // loop has just rebuilt it, not from the time the table is made.
  const Row rows[] = {
      {"fresh files being written",
       "",
       {},
       [&] {
         // The hidden file exists on disk, but the record below gives only destination, folder and
         // name, neither its temporary name nor its inode. Ending in the old tree therefore means
         // that the leftover was found without the record's help.
         auto full = Fresh("full.pem", "NEW");  // cut short: never placed
         return Record(store::kPreparing,
                       {{.destination = full.destination, .dir = full.dir, .name = "full.pem"},
                        {.destination = (www_ / "key.pem").string(), .dir = full.dir, .name = "key.pem"}});
       },
       kOld,
       0,
       "web (apache): nothing had been placed yet; its files are as they were",
       "web failed, interrupted"},
      {"the certificate placed, the key not",
       "",
       {},
       [&] {
         // The folder now mixes the new certificate with the old key, while the new key is
         // complete under its temporary name. Recovery is expected to go forward: place the key,
         // then reload once.
         auto full = Fresh("full.pem", "NEW CERT\n");
         auto key = Fresh("key.pem", "NEW KEY\n");
         Place(full);
         return Record(store::kPlacing, {full, key});
       },
       kNew,
       1,
       "web (apache): new files kept; reloaded at the next start",
       "web ok"},
      {"both placed, the reload cut",
       "",
       {},
       [&] {
         // Both files are in place, and nothing shows whether the server took them up. The reload
         // is run again, and the kept files are expected to be gone afterwards.
         auto full = Fresh("full.pem", "NEW CERT\n");
         auto key = Fresh("key.pem", "NEW KEY\n");
         Place(full);
         Place(key);
         return Record(store::kReloading, {full, key});
       },
       kNew,
       1,
       "web (apache): new files kept; reloaded at the next start",
       "web ok"},
      {"the test cut, and it refuses at the next start",
       "",
       {{"test", "exit 1"}, {"rollback", "true"}},
       [&] {
         // The configured test is run again and exits 1. With rollback on, the old files come
         // back; the server never loaded the new ones, so the expected reload count is 0.
         auto full = Fresh("full.pem", "NEW CERT\n");
         auto key = Fresh("key.pem", "NEW KEY\n");
         Place(full);
         Place(key);
         return Record(store::kTesting, {full, key});
       },
       kOld,
       0,
       "web (apache): Apache install failed at the next start: apache configuration test failed: exit status "
       "1; "
       "previous files restored; the reload was not run",
       "web failed, interrupted"},
      {"the certificate placed, the key not, and the test refuses at the next start",
       "",
       {{"test", "exit 1"}, {"rollback", "true"}},
       [&] {
         // Only the certificate had been placed, yet the message expected is the same as in the
         // row before: the test's refusal decides, and both names must end with their old content.
         auto full = Fresh("full.pem", "NEW CERT\n");
         auto key = Fresh("key.pem", "NEW KEY\n");
         Place(full);
         return Record(store::kPlacing, {full, key});
       },
       kOld,
       0,
       "web (apache): Apache install failed at the next start: apache configuration test failed: exit status "
       "1; "
       "previous files restored; the reload was not run",
       "web failed, interrupted"},
      {"the reload cut, and it fails at the next start, rolled back",
       "; exit 3",
       {{"rollback", "true"}},
       [&] {
         // Two runs are expected: the first with the new files fails, the files are put back, and
         // the second, which shall bring the server back to them, fails as well because the
         // command ends in "exit 3" each time.
         auto full = Fresh("full.pem", "NEW CERT\n");
         auto key = Fresh("key.pem", "NEW KEY\n");
         Place(full);
         Place(key);
         return Record(store::kReloading, {full, key});
       },
       kOld,
       2,
       "web (apache): Apache install failed at the next start: apache reload failed: exit status 3; previous "
       "files "
       "restored; reload after restoring failed: exit status 3",
       "web failed, interrupted"},
      {"the reload cut, and it fails at the next start, no rollback",
       "; exit 3",
       {},
       [&] {
         // The same failing reload without the rollback setting: the new files stay, the command
         // runs just once, and the outcome is still recorded as failed.
         auto full = Fresh("full.pem", "NEW CERT\n");
         auto key = Fresh("key.pem", "NEW KEY\n");
         Place(full);
         Place(key);
         return Record(store::kReloading, {full, key});
       },
       kNew,
       1,
       "web (apache): Apache install failed at the next start: apache reload failed: exit status 3",
       "web failed, interrupted"},
      {"a rollback after a failed reload, cut half way",
       "",
       {},
       [&] {
         auto full = Fresh("full.pem", "NEW CERT\n");
         auto key = Fresh("key.pem", "NEW KEY\n");
         Place(full);
         Place(key);
         // Only the key is back, so the folder holds the new certificate with the old key. The
         // certificate has to follow, and as the record says the rollback came after a reload, the
         // server may be running with the new pair and is reloaded once.
         PutBack(key);
         return Record(store::kRestoring, {full, key}, store::kAfterReload);
       },
       kOld,
       1,
       "web (apache): previous files put back; reloaded",
       "web failed, interrupted"},
      {"a rollback after a refusing test, not begun",
       "",
       {},
       [&] {
         auto full = Fresh("full.pem", "NEW CERT\n");
         auto key = Fresh("key.pem", "NEW KEY\n");
         Place(full);
         Place(key);
         // The record says the test had refused, so no reload ever took up the new files. Putting
         // both back is enough, and the reload count stays 0.
         return Record(store::kRestoring, {full, key}, store::kAfterTest);
       },
       kOld,
       0,
       "web (apache): previous files put back; the reload was not run (the configuration test had failed)",
       "web failed, interrupted"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Removing the whole folder also clears the reload counter and the hidden files of the row
    // before.
    fs::remove_all(www_);
    fs::create_directories(www_);
    WriteFile(www_ / "full.pem", "OLD CERT\n");
    WriteFile(www_ / "key.pem", "OLD KEY\n", 0600);
    // Needed for each row, because the settings of the row before would otherwise still be in
    // force, such as its test command or its rollback.
    Configure(row.reload, row.config);
    recorded_.clear();
    Leave(row.lay());
    auto r = Run();
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    // The result has two layers: an error, or an optional that is empty when there is no recovery
    // to report. Both must be checked before the message is read.
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ(Target(), row.want);
    EXPECT_EQ(Reloads(), row.reloads);
    EXPECT_EQ((*r)->Message(), "interrupted by a stop; at the next start: " + row.says);
    // A list of exactly one entry, so a target recorded twice or not at all fails as well.
    EXPECT_EQ(recorded_, std::vector<std::string>{row.recorded});
    EXPECT_EQ((*r)->taskId, 7);
  }
}

// A store whose sets a cut left part way, for each kind of operation that
// puts sets live: the state the next start leaves.
TEST_F(RecoverTest, EachStateOfTheSetsEndsInOnePair) {
  const Pairs& p = MadePairs();
  const store::SetDirs certs = store::CertificateSets("k.test_1"), keys = store::KeySets("k.test_1"),
                       csrs = store::CSRSets("k.test_1");
  auto layStore = [&] {
    fs::remove_all(data("certificates"));
    fs::remove_all(data("private"));
    fs::remove_all(data("csr"));
    // The live certificate and key are a true pair, while the backups are plain words. A row that
    // expects "OLDER" thereby says that the certificate's backup was not touched.
    WriteFile(fs::path(certs.LiveDir()) / "cert.pem", p.oldCert);
    WriteFile(fs::path(certs.BackupDir()) / "cert.pem", "OLDER");
    WriteFile(fs::path(keys.LiveDir()) / "key.key", p.oldKey);
    WriteFile(fs::path(keys.BackupDir()) / "key.key", "OLDER KEY");
    WriteFile(fs::path(csrs.LiveDir()) / "csr.csr", "OLD CSR");
  };
  // A pending set of `sets` holding `file` with `content`, and its swap.
  auto pending = [&](const store::SetDirs& sets, const char* file, const std::string& content) {
    // The pending set lies beside the live one in the same folder, so that swapping the two is a
    // rename of names there. The inodes are those of the set folders, read before any exchange:
    // formerIno must still be the live set's.
    const std::string name = file::TempName(sets.live, "pending");
    WriteFile(fs::path(sets.dir) / name / file, content);
    return store::SetSwap{.dir = sets.dir,
                          .live = sets.live,
                          .pending = name,
                          .newIno = Ino(fs::path(sets.dir) / name),
                          .formerIno = Ino(sets.LiveDir())};
  };
  auto exchange = [](const store::SetSwap& s) {
    // RENAME_EXCHANGE swaps the two names in one step, so there is a live set at every moment.
    // Afterwards the pending name holds the former set, and only the recorded inodes tell which
    // folder is which.
    ASSERT_EQ(::renameat2(AT_FDCWD, (fs::path(s.dir) / s.pending).c_str(), AT_FDCWD,
                          (fs::path(s.dir) / s.live).c_str(), RENAME_EXCHANGE),
              0);
  };
  struct Row {
    const char* name;
    std::function<store::Intent()> lay;
    std::string liveCert, backupCert, liveKey, backupKey;
    std::string says;
  };
  const Row rows[] = {
      {"an installation's sets recorded, none swapped",
       [&] {
         store::Intent r{.operation = "CERT_INSTALL", .taskId = 7, .dirName = "k.test_1"};
         // Nothing is swapped yet, but both pending sets are complete. Recovery is expected to
         // finish the swap for both, which moves the old pair to the backup and drops the words
         // that stood there.
         r.sets = {pending(keys, "key.key", p.newKey), pending(certs, "cert.pem", p.newCert)};
         return r;
       },
       p.newCert, p.oldCert, p.newKey, p.oldKey,
       "the new sets are live, each whole (the sets they replaced are the backup)"},
      {"an installation's key exchanged, the former key still under the pending name",
       [&] {
         store::Intent r{.operation = "CERT_INSTALL", .taskId = 7, .dirName = "k.test_1"};
         r.sets = {pending(keys, "key.key", p.newKey), pending(certs, "cert.pem", p.newCert)};
         // The old backup is gone and the exchange is done, so the former key exists only under
         // the pending name. It has to become the backup; dropping it as a leftover would lose the
         // old key.
         fs::remove_all(keys.BackupDir());
         exchange(r.sets[0]);
         return r;
       },
       p.newCert, p.oldCert, p.newKey, p.oldKey,
       "the new sets are live, each whole (the sets they replaced are the backup)"},
      {"a CSR update's key swapped before its CSR left",
       [&] {
         store::Intent r{.operation = "CSR_UPDATE", .taskId = 7, .dirName = "k.test_1"};
         r.sets = {pending(keys, "key.key", p.newKey), pending(csrs, "csr.csr", "NEW CSR")};
         // This swap is carried to its end: the new key is live and the former one is already the
         // backup. Only the CSR's set is still pending.
         fs::remove_all(keys.BackupDir());
         exchange(r.sets[0]);
         ::rename((fs::path(keys.dir) / r.sets[0].pending).c_str(), keys.BackupDir().c_str());
         return r;
       },
       p.oldCert, "OLDER", p.oldKey, p.newKey,
       "the new key and CSR were set aside as the backup and the previous pair is live again"},
      {"a CSR update's key swapped once its CSR may have left",
       [&] {
         // Once the CSR may have been sent, a certificate for the new key can arrive, so that key
         // must go live even though the live certificate still belongs to the old one. The record
         // has no certificate set, so the certificates stay as laid.
         store::Intent r{.operation = "CSR_UPDATE", .taskId = 7, .dirName = "k.test_1", .csrSent = true};
         r.sets = {pending(keys, "key.key", p.newKey), pending(csrs, "csr.csr", "NEW CSR")};
         return r;
       },
       p.oldCert, "OLDER", p.newKey, p.oldKey,
       "the new sets are live, each whole (the sets they replaced are the backup)"},
      {"a restore's certificates exchanged, its keys not",
       [&] {
         // The backup is the new pair here, so that the exchange makes a pair.
         WriteFile(fs::path(certs.BackupDir()) / "cert.pem", p.newCert);
         // Overwrites the words laid by layStore, so that both backups together are the new pair.
         WriteFile(fs::path(keys.BackupDir()) / "key.key", p.newKey);
         store::Intent r{.operation = "restore", .taskId = 0, .dirName = "k.test_1"};
         // A restore swaps live and backup directly, so no pending name is recorded. The inodes
         // are read before the exchange below; afterwards each would name the other set.
         for (const store::SetDirs* s : {&certs, &keys}) {
           r.sets.push_back({.dir = s->dir,
                             .live = s->live,
                             .newIno = Ino(s->BackupDir()),
                             .formerIno = Ino(s->LiveDir())});
         }
         // Only the certificates change places, which leaves the new certificate live with the old
         // key. The expected end has the keys exchanged too and the old pair as the backup.
         EXPECT_EQ(::renameat2(AT_FDCWD, certs.LiveDir().c_str(), AT_FDCWD, certs.BackupDir().c_str(),
                               RENAME_EXCHANGE),
                   0);
         return r;
       },
       p.newCert, p.oldCert, p.newKey, p.oldKey,
       "the new sets are live, each whole (the sets they replaced are the backup)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    layStore();
    Leave(row.lay());
    auto r = Run();
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    ASSERT_TRUE(r->has_value());
    // All four contents are checked, since a right live pair could still hide a backup that was
    // lost or overwritten.
    EXPECT_EQ(ReadFile(fs::path(certs.LiveDir()) / "cert.pem"), row.liveCert);
    EXPECT_EQ(ReadFile(fs::path(certs.BackupDir()) / "cert.pem"), row.backupCert);
    EXPECT_EQ(ReadFile(fs::path(keys.LiveDir()) / "key.key"), row.liveKey);
    EXPECT_EQ(ReadFile(fs::path(keys.BackupDir()) / "key.key"), row.backupKey);
    EXPECT_EQ((*r)->Message(), "interrupted by a stop; at the next start: " + row.says);
    // Looks through the whole of data/, not just the sets in the record, for a pending folder left
    // behind.
    for (const auto& e : fs::recursive_directory_iterator(data(""))) {
      EXPECT_FALSE(e.path().filename().string().ends_with(".pending")) << e.path();
    }
  }
}

// A record that names what the configuration and the store's layout do not
// give (planted, or left by a configuration changed since) is not followed:
// nothing it names is moved, the line says why, and what the agent's own
// names show is recovered instead.
TEST_F(RecoverTest, ARecordNamingAnythingElseIsNotFollowed) {
  const fs::path outside = base_ / "outside";
  auto layOutside = [&] {
    fs::remove_all(outside);
    WriteFile(outside / "shadow", "SHADOW\n");
    WriteFile(outside / "passwd", "PASSWD\n");
    WriteFile(outside / "passwd-", "OLD PASSWD\n");
    // Has the form of the agent's own temporary names but lies in a foreign folder, so it also
    // shows that leftovers are not swept up there.
    WriteFile(outside / file::TempName("passwd"), "A TEMP OF SOMEONE\n");
    WriteFile(outside / "backup/kept", "KEPT\n");
  };
  // A file place in `outside` with that folder's own identities, as a planted one would have.
  auto there = [&](const std::string& name, const std::string& kept, std::string sum) {
    // Device, inode and size are the real ones, so a check of identities alone would pass. What is
    // left to refuse the record is the place it names and, where the row leaves it out, the sum.
    return store::FilePlace{.destination = (outside / name).string(),
                            .dir = outside.string(),
                            .dirDev = Dev(outside),
                            .dirIno = Ino(outside),
                            .name = name,
                            .temp = file::TempName(name),
                            .kept = kept,
                            .newIno = Ino(outside / name),
                            .hadOld = true,
                            .oldDev = Dev(outside / kept),
                            .oldIno = Ino(outside / kept),
                            .oldSize = static_cast<int64_t>(fs::file_size(outside / kept)),
                            .oldSum = std::move(sum)};
  };
  struct Row {
    const char* name;
    std::function<store::Intent()> lay;
    std::string why;  // what the line says was refused
  };
  const Row rows[] = {
      {"a folder outside the targets, with its own identities and no sum",
       [&] { return Record(store::kRestoring, {there("passwd", "passwd-", "")}, store::kAfterTest); },
       outside.string() + "/passwd is not a file that target web places"},
      {"a previous file's name leading out of the folder",
       [&] {
         auto full = Fresh("full.pem", "NEW CERT\n");
         Place(full);
         // Only the record is changed. The link that Place made still has its proper name in the
         // folder, which is how the old certificate can be put back although the recorded name is
         // refused.
         full.kept = "../outside/shadow";
         return Record(store::kRestoring, {full}, store::kAfterTest);
       },
       (www_ / "full.pem").string() +
           ": \"../outside/shadow\" is not a name the agent keeps a previous file by"},
      {"a fresh file's name the agent does not give",
       [&] {
         auto full = Fresh("full.pem", "NEW CERT\n");
         // The real fresh file still lies in the folder under its own hidden name and has to be
         // cleaned up without the record pointing to it.
         full.temp = "passwd";
         return Record(store::kPreparing, {full});
       },
       (www_ / "full.pem").string() + ": \"passwd\" is not a name the agent gives a fresh file"},
      {"a set outside the store",
       [&] {
         store::Intent r{.operation = "CERT_INSTALL", .taskId = 7, .dirName = "k.test_1"};
         // The pending name has the right form and formerIno is the real inode, so the folder is
         // what makes this set foreign to the store.
         r.sets = {{.dir = outside.string(),
                    .live = "passwd",
                    .pending = file::TempName("passwd", "pending"),
                    .newIno = 1,
                    .formerIno = Ino(outside / "passwd")}};
         return r;
       },
       "is not one the store's layout gives k.test_1"},
      {"a move of a folder outside the store",
       [&] {
         store::Intent r{.operation = "CERT_INSTALL", .taskId = 7, .dirName = "k.test_1"};
         // The destination is a real folder of the store and only the source is foreign: one good
         // end does not make a move acceptable.
         r.moves = {{.from = (outside / "backup").string(), .to = store::CertificateSets("k.test_1").dir}};
         return r;
       },
       "the move of " + (outside / "backup").string() + " to " + store::CertificateSets("k.test_1").dir +
           " is not one of the store's folders of k.test_1"},
      {"a target that certificates.yaml does not list",
       [&] {
         auto r = Record(store::kPreparing, {});
         // The type stays "apache", so the name alone fails to match the configured target "web".
         r.targets[0].target = "other";
         return r;
       },
       "certificate 1 has no installation other (apache) that places files"},
      {"a previous file recorded without its sum",
       [&] {
         auto full = Fresh("full.pem", "NEW CERT\n");
         Place(full);
         // The other parts of the identity stay as recorded, which shows that a missing sum is
         // enough to refuse the place. The old file still comes back through its kept name.
         full.oldSum = "";
         return Record(store::kRestoring, {full}, store::kAfterTest);
       },
       (www_ / "full.pem").string() + ": the previous file's identity is not recorded whole"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    layOutside();
    // Taken before Recover runs; the layouts only read from this folder, so a difference later can
    // come only from the recovery.
    const Tree before = ReadTree(outside);
    fs::remove_all(www_);
    fs::create_directories(www_);
    WriteFile(www_ / "full.pem", "OLD CERT\n");
    WriteFile(www_ / "key.pem", "OLD KEY\n", 0600);
    // Written in the proper form by the store's writer, so what gets refused is the content of the
    // record and not its shape.
    Leave(row.lay());
    auto r = Run();
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ(ReadTree(outside), before) << "the planted record moved something";
    const std::string said = (*r)->Message();
    EXPECT_TRUE(said.starts_with("interrupted by a stop; its record could not be followed (")) << said;
    // Only a part is searched for, because the line goes on to tell what was recovered without the
    // record.
    EXPECT_NE(said.find(row.why), std::string::npos) << said;
    // What the agent's own names showed was recovered all the same: the
    // previous pair, no hidden file.
    EXPECT_EQ(Target(), kOld);
  }
}

// A record cut short (a torn write, or cut by hand): its first line still
// names the task, and what the agent's own names show is put back: the
// target's previous files, reloaded, and the store's live pair.
TEST_F(RecoverTest, ARecordCutShortIsStillActedOn) {
  // Real pairs are needed here: with no usable record, the key that fits the live certificate is
  // found by asking openssl, which plain words could not answer.
  const Pairs& p = MadePairs();
  auto full = Fresh("full.pem", "NEW CERT\n");
  auto key = Fresh("key.pem", "NEW KEY\n");
  Place(full);
  Place(key);
  // The store between the key's set and the certificates': the new key live
  // beside the old certificate.
  WriteFile(data("certificates/k.test_1/cert/cert.pem"), p.oldCert);
  // The new key is live and the old one is the backup, as after a finished key swap, while the new
  // certificate below is still in its pending folder.
  WriteFile(data("private/k.test_1/new/key.key"), p.newKey);
  WriteFile(data("private/k.test_1/backup/key.key"), p.oldKey);
  WriteFile(data("certificates/k.test_1/" + file::TempName("cert", "pending") + "/cert.pem"), p.newCert);
  Leave(Record(store::kReloading, {full, key}));
  const std::string whole = ReadFile(store::IntentFile());
  // The first cut keeps the newline and 39 bytes after it, so the task number 7 can still be read.
  // The second keeps 30 bytes, which end inside the first line, so the task is expected as 0.
  for (const auto& [name, cut, task] : {std::tuple{"after its first line", whole.find('\n') + 40, int64_t{7}},
                                        std::tuple{"in its first line", size_t{30}, int64_t{0}}}) {
    SCOPED_TRACE(name);
    WriteFile(store::IntentFile(), whole.substr(0, cut), 0600);
    recorded_.clear();
    auto r = Run();
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->taskId, task);
    const std::string said = (*r)->Message();
    EXPECT_NE(said.find("its record could not be followed"), std::string::npos) << said;
    // With the phase unreadable, nobody can tell whether the new files had been loaded. The
    // expected end is the old files and one reload, although the uncut record would have led to
    // the new ones.
    EXPECT_NE(said.find("web (apache): previous files put back; reloaded"), std::string::npos) << said;
    EXPECT_EQ(Target(), kOld);
    EXPECT_EQ(Reloads(), 1);
    EXPECT_EQ(ReadFile(data("certificates/k.test_1/cert/cert.pem")), p.oldCert);
    // The old certificate stayed live, so the old key must be beside it again.
    EXPECT_EQ(ReadFile(data("private/k.test_1/new/key.key")), p.oldKey)
        << "the live key is not the certificate's";
    // The keys have traded places: the new one is kept as the backup, since the pending
    // certificate or a later one may need it.
    EXPECT_EQ(ReadFile(data("private/k.test_1/backup/key.key")), p.newKey) << "a key was lost";
    EXPECT_EQ(recorded_, std::vector<std::string>{"web failed, interrupted"});
    // The second time round nothing is left to do: lay the first state again.
    fs::remove(www_ / "reloads");
    // This also removes the pending certificate set, which is not laid again; the second cut must
    // give the same result without it.
    fs::remove_all(data("certificates"));
    fs::remove_all(data("private"));
    WriteFile(data("certificates/k.test_1/cert/cert.pem"), p.oldCert);
    WriteFile(data("private/k.test_1/new/key.key"), p.newKey);
    WriteFile(data("private/k.test_1/backup/key.key"), p.oldKey);
    // Recover has used up the hidden files, so new ones are made. The text in `whole` still comes
    // from the first layout, which does no harm, as the next cut keeps just its first 30 bytes.
    full = Fresh("full.pem", "NEW CERT\n");
    key = Fresh("key.pem", "NEW KEY\n");
    Place(full);
    Place(key);
  }
}

// A record the agent cannot have written is not read at all: data/ or the
// file of another user, writable by others, not a regular file, with other
// names. Nothing moves; the error says which.
TEST_F(RecoverTest, ARecordTheAgentCannotHaveWrittenMovesNothing) {
  auto full = Fresh("full.pem", "NEW CERT\n");
  Place(full);
  // Taken by itself this record could be followed: Recover would put the old certificate back. If
  // the folder stays as it is, the record was not acted on.
  const store::Intent planted = Record(store::kRestoring, {full}, store::kAfterTest);
  struct Row {
    const char* name;
    std::function<void()> lay;
    std::string why;
  };
  const std::string file = store::IntentFile();
  const Row rows[] = {
      {"data/ owned by another user", [&] { ASSERT_EQ(::chown(data("").c_str(), 65534, 65534), 0); },
       "is owned by uid 65534, not by the agent's user"},
      {"data/ writable by others", [&] { fs::permissions(data(""), fs::perms::all); },
       "can be written by others than its owner (mode 0777)"},
      {"the record owned by another user", [&] { ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0); },
       "open " + file + ": it is owned by uid 65534"},
      {"the record with another name",
       [&] { ASSERT_EQ(::link(file.c_str(), (base_ / "elsewhere").c_str()), 0); },
       "open " + file + ": it has 2 names (hard links)"},
      {"the record a FIFO",
       [&] {
         // A plain open of a FIFO for reading waits for a writer, so this row would hang, not just
         // fail, if the file were opened that way.
         fs::remove(file);
         ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
       },
       "open " + file + ": a FIFO"},
  };
  // The skip covers the whole table, also the rows that need no root, because the loop itself sets
  // the owner of data/.
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Undoes what the row before did to data/ and to the record, so that each row has a single
    // thing wrong. Removing a name that does not exist is no error here.
    fs::permissions(data(""), fs::perms::owner_all);
    ASSERT_EQ(::chown(data("").c_str(), 0, 0), 0);
    fs::remove(base_ / "elsewhere");
    fs::remove(file);
    Leave(planted);
    row.lay();
    // Taken after the layout: it holds the new certificate, the old one under its kept name and
    // the old key, and must be found unchanged.
    const Tree before = Target();
    auto r = Run();
    // An error is wanted, not an empty result, which would look like a start with nothing to
    // recover.
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().Message().find(row.why), std::string::npos) << r.error().Message();
    EXPECT_EQ(Target(), before);
  }
  // Puts data/ back after the last row too, so that whatever runs afterwards finds it with its
  // usual owner and mode.
  fs::permissions(data(""), fs::perms::owner_all);
  ASSERT_EQ(::chown(data("").c_str(), 0, 0), 0);
}

}  // namespace
}  // namespace quendril::targets
