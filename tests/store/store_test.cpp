#include "app/store/store.hpp"

#include <gtest/gtest.h>

#include "app/store/disk.hpp"
#include "app/store/names.hpp"
#include "tests/store/store_fixture.hpp"

namespace quendril::store {
namespace {

namespace fs = std::filesystem;
using testing::FileMode;
using testing::ReadFile;
using testing::StoreBase;
using testing::WriteFile;

// The name is the sanitized common name, an underscore and the id in decimal, so a negative id
// brings its minus sign along. A slash and a backslash each become an underscore, while dots and
// bytes outside ASCII stay as they are.
TEST(StoreNamesTest, DirNameFromCommonName) {
  struct Case {
    std::string commonName;
    int64_t id;
    std::string want;
  };
  const Case cases[] = {
      {"intranet", 42, "intranet_42"},
      {"*.intranet", 7, "_wc.intranet_7"},
      {"*.*.example.org", 1, "_wc._wc.example.org_1"},
      {"a/b\\c", 3, "a_b_c_3"},
      {"../../etc", 5, ".._.._etc_5"},  // no separator survives, so no way out of data/
      {"", 9, "_9"},
      {"x", -2, "x_-2"},
      {"bücher.de", 10, "bücher.de_10"},
  };
  for (const auto& c : cases) EXPECT_EQ(DirName(c.commonName, c.id), c.want) << c.commonName;
  // Characters are replaced one at a time and runs are not merged: star, slash, backslash, star
  // give "_wc", "_", "_" and "_wc".
  EXPECT_EQ(SanitizeName("*/\\*"), "_wc___wc");
}

class StoreTest : public StoreBase {
 protected:
  // Store as an installation task calls it, with an operation of its own.
  static Result<void> Store(const certificates::Certificate& c, const StorePlan& plan = {}) {
    Operation operation("CERT_INSTALL", 1);
    return store::Store(c, operation, plan);
  }
  // A pending set of the key sets under data/ put live as the store does.
  static Result<void> commit(PendingSet& set) {
    auto swap = set.Prepare();
    if (!swap) return Fail(swap.error());
    return set.Swap(*swap);
  }
  static certificates::Certificate cert(const std::string& tag, std::string commonName = "intranet",
                                        int64_t id = 42) {
    certificates::Certificate c;
    c.ID = id;
    c.CommonName = std::move(commonName);
    c.Files = {.Cert = "cert-" + tag,
               .Chain = "chain-" + tag,
               .FullChain = "full-" + tag,
               .CertPFX = "pfx-" + tag,
               .PrivateKey = ""};
    return c;
  }
  std::string certDir(const std::string& sub) { return data("certificates/intranet_42/" + sub).string(); }
  // Pending sets left behind in a directory.
  static int hiddenEntries(const fs::path& dir) {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir)) n += e.path().filename().string().starts_with(".");
    return n;
  }
};

TEST_F(StoreTest, EachStoreKeepsOneBackupGeneration) {
  // A PFX that came with the certificate is kept as sent: nothing is built.
  testing::TempDir bin;
  testing::WriteScript(bin / "openssl", ": > " + (bin / "called").string() + "\n");
  testing::ScopedSearchPath path(bin.str());

  ASSERT_TRUE(Store(cert("1")));
  EXPECT_EQ(ReadFile(certDir("cert/cert.pem")), "cert-1");
  EXPECT_EQ(ReadFile(certDir("cert/chain.pem")), "chain-1");
  EXPECT_EQ(ReadFile(certDir("cert/fullchain.pem")), "full-1");
  EXPECT_EQ(ReadFile(certDir("cert/cert.pfx")), "pfx-1");
  EXPECT_EQ(FileMode(certDir("cert/cert.pem")), 0600u);
  EXPECT_EQ(FileMode(certDir("cert/cert.pfx")), 0600u);
  EXPECT_EQ(FileMode(certDir("cert")), 0755u);
  EXPECT_EQ(FileMode(data("certificates")), 0755u);
  EXPECT_FALSE(fs::exists(certDir("backup")));
  WriteFile(certDir("cert/extra.txt"), "left by hand");

  ASSERT_TRUE(Store(cert("2")));
  EXPECT_EQ(ReadFile(certDir("cert/cert.pem")), "cert-2");
  EXPECT_EQ(ReadFile(certDir("backup/cert.pem")), "cert-1");
  EXPECT_EQ(ReadFile(certDir("backup/extra.txt")), "left by hand");  // the whole set moves
  EXPECT_FALSE(fs::exists(certDir("cert/extra.txt")));

  ASSERT_TRUE(Store(cert("3")));
  EXPECT_EQ(ReadFile(certDir("cert/cert.pem")), "cert-3");
  EXPECT_EQ(ReadFile(certDir("backup/cert.pem")), "cert-2");
  EXPECT_FALSE(fs::exists(certDir("backup/extra.txt")));
  EXPECT_FALSE(fs::exists(bin / "called"));
}

TEST_F(StoreTest, LiveSetWithoutCertIsReusedInPlace) {
  // A live set without cert.pem does not rotate: same-named files are
  // replaced whole (never written in place), others stay.
  WriteFile(certDir("cert/chain.pem"), "an older and much longer chain", 0640);
  WriteFile(certDir("cert/other"), "other");
  ASSERT_TRUE(Store(cert("1")));
  EXPECT_FALSE(fs::exists(certDir("backup")));
  EXPECT_EQ(ReadFile(certDir("cert/chain.pem")), "chain-1");
  // The old file had mode 0640, which opening it for writing would have kept; 0600 shows that a
  // new file took its place.
  EXPECT_EQ(FileMode(certDir("cert/chain.pem")), 0600u);
  EXPECT_EQ(ReadFile(certDir("cert/other")), "other");
  EXPECT_EQ(hiddenEntries(certDir("")), 0);
}

TEST_F(StoreTest, EmptyMembersLeaveFilesUnwritten) {
  struct Case {
    const char* what;
    certificates::CertificateFiles files;
    std::vector<std::string> want;  // files in the live set afterwards
  };
  const Case cases[] = {
      {"only cert",
       {.Cert = "c", .Chain = "", .FullChain = "", .CertPFX = "", .PrivateKey = ""},
       {"cert.pem"}},
      // Without a chain no bundle is built, whatever else is there.
      {"no chain, no pfx",
       {.Cert = "c", .Chain = "", .FullChain = "f", .CertPFX = "", .PrivateKey = ""},
       {"cert.pem", "fullchain.pem"}},
      {"pfx only",
       {.Cert = "", .Chain = "", .FullChain = "", .CertPFX = "p", .PrivateKey = ""},
       {"cert.pfx"}},
      {"all empty", {}, {}},
  };
  // Each case gets an id and so a directory of its own; otherwise files of one case would show up
  // in the next.
  int64_t id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    certificates::Certificate rec;
    rec.ID = id++;
    rec.CommonName = "case";
    rec.Files = c.files;
    ASSERT_TRUE(Store(rec));
    std::vector<std::string> got;
    // GetLocation gives the path of cert.pem whether or not the file exists, so its directory also
    // serves the cases that write none. Iterating throws when the directory is missing, so even
    // the "all empty" case needs Store to have made it.
    for (const auto& e : fs::directory_iterator(paths::Dir(GetLocation(rec).CertFile))) {
      got.push_back(e.path().filename().string());
    }
    // Directory order is unspecified, so the names are sorted to match the wanted lists.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want);
  }
}

// What a store rotates: a new set takes the live place and the live set
// becomes the backup; the set already live (a retried task) rotates nothing;
// where the targets serve the backup and not the live set, the new set
// replaces the live one and the backup stays; where the certificate's key is
// the previous one (after a restore), the keys trade places with the new set.
TEST_F(StoreTest, WhatRotatesAndWhatStays) {
  struct Row {
    const char* name;
    std::string sent;  // the tag of the set the server sends ("" for the live one)
    bool withKey;
    StorePlan plan;
    std::string live, backup, liveKey, backupKey;
  };
  const Row rows[] = {
      {"a new set", "3", true, {}, "cert-3", "cert-2", "key-3", "key-2"},
      {"the live set again", "", true, {}, "cert-2", "cert-1", "key-2", "key-1"},
      {"the live set again, without its key", "", false, {}, "cert-2", "cert-1", "key-2", "key-1"},
      {"a new set while the targets serve the backup",
       "3",
       true,
       {.keepBackup = true},
       "cert-3",
       "cert-1",
       "key-3",
       "key-1"},
      {"a new set whose key is the previous one",
       "3",
       false,
       {.keyFromBackup = true},
       "cert-3",
       "cert-2",
       "key-1",
       "key-2"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(data("certificates"));
    fs::remove_all(data("private"));
    certificates::Certificate one = cert("1"), two = cert("2");
    one.Files.PrivateKey = "key-1";
    two.Files.PrivateKey = "key-2";
    ASSERT_TRUE(Store(one));
    ASSERT_TRUE(Store(two));
    certificates::Certificate sent = row.sent.empty() ? two : cert(row.sent);
    sent.Files.PrivateKey = row.withKey ? "key-" + (row.sent.empty() ? std::string("2") : row.sent) : "";
    ASSERT_TRUE(Store(sent, row.plan));
    EXPECT_EQ(ReadFile(certDir("cert/cert.pem")), row.live);
    EXPECT_EQ(ReadFile(certDir("backup/cert.pem")), row.backup);
    EXPECT_EQ(ReadFile(data("private/intranet_42/new/key.key")), row.liveKey);
    EXPECT_EQ(ReadFile(data("private/intranet_42/backup/key.key")), row.backupKey);
    EXPECT_EQ(hiddenEntries(data("certificates/intranet_42")), 0);
    EXPECT_EQ(hiddenEntries(data("private/intranet_42")), 0);
  }
}

// Rotation depends on the set already there and not on the one coming in: the cert.pem of the
// first store is enough to move that set to backup, and an empty live directory takes its place.
TEST_F(StoreTest, EmptyStoreStillRotatesAFormerSet) {
  ASSERT_TRUE(Store(cert("1")));
  certificates::Certificate empty = cert("2");
  empty.Files = {};
  ASSERT_TRUE(Store(empty));
  EXPECT_EQ(ReadFile(certDir("backup/cert.pem")), "cert-1");
  EXPECT_TRUE(fs::is_directory(certDir("cert")));
  EXPECT_TRUE(fs::is_empty(certDir("cert")));
}

// The key directory rotates apart from the certificate directory, and only when a key arrives. The
// first store brings none and leaves both generations alone; the second moves "generated" to
// backup, where it replaces "older".
TEST_F(StoreTest, ReceivedKeyReplacesAGeneratedOne) {
  const fs::path keyDir = data("private/intranet_42");
  WriteFile(keyDir / "new/key.key", "generated");
  WriteFile(keyDir / "backup/key.key", "older");

  certificates::Certificate withoutKey = cert("1");
  ASSERT_TRUE(Store(withoutKey));
  EXPECT_EQ(ReadFile(keyDir / "new/key.key"), "generated");
  EXPECT_EQ(ReadFile(keyDir / "backup/key.key"), "older");

  certificates::Certificate withKey = cert("1");
  withKey.Files.PrivateKey = "received";
  ASSERT_TRUE(Store(withKey));
  EXPECT_EQ(ReadFile(keyDir / "new/key.key"), "received");
  EXPECT_EQ(FileMode(keyDir / "new/key.key"), 0600u);
  EXPECT_EQ(FileMode(keyDir / "new"), 0755u);
  EXPECT_EQ(ReadFile(keyDir / "backup/key.key"), "generated");
}

TEST_F(StoreTest, NoKeyMeansNoKeyDirectory) {
  ASSERT_TRUE(Store(cert("1")));
  EXPECT_FALSE(fs::exists(data("private")));
}

TEST_F(StoreTest, BuildsBundleWithTheKeyFromTheKeyDirectory) {
  // A wildcard whose key was generated here, not sent: the bundle must use the
  // key that generation left under the same directory name.
  testing::TempDir material;
  testing::SelfSigned(material.path(), "*.intranet");
  testing::SelfSigned(material / "ca", "Issuing CA");
  // The directory has to be the one DirName gives for the record below, with common name
  // "*.intranet" and id 7, or Store would find no key to put in the bundle.
  WriteFile(data("private/_wc.intranet_7/new/key.key"), ReadFile(material / "key.pem"));

  certificates::Certificate c;
  c.ID = 7;
  c.CommonName = "*.intranet";
  c.Files.Cert = ReadFile(material / "cert.pem");
  c.Files.Chain = ReadFile(material / "ca/cert.pem");
  ASSERT_TRUE(Store(c));

  StoreLocation at = GetLocation(c);
  ASSERT_TRUE(fs::exists(at.PFXFile));
  // With -nokeys openssl prints the certificates alone. Both have to be there: the certificate
  // itself and the one handed over as its chain.
  std::string certs = testing::OpenSSL({"pkcs12", "-in", at.PFXFile, "-passin", "pass:", "-nokeys"});
  EXPECT_NE(certs.find("subject=CN = *.intranet"), std::string::npos) << certs;
  EXPECT_NE(certs.find("subject=CN = Issuing CA"), std::string::npos) << certs;
  // The key inside the bundle is the stored one.
  std::string bundled =
      testing::OpenSSL({"pkcs12", "-in", at.PFXFile, "-passin", "pass:", "-nocerts", "-nodes"});
  std::string keyText = ReadFile(material / "key.pem");
  // The 64 characters after the BEGIN line are the first line of base64, or 48 bytes. In an RSA
  // key of this size they reach past the fixed header into the modulus, so another key would not
  // match.
  EXPECT_NE(bundled.find(keyText.substr(keyText.find('\n') + 1, 64)), std::string::npos);
}

TEST_F(StoreTest, MissingKeyMeansNoBundleAndNoComplaint) {
  testing::TempDir material;
  testing::SelfSigned(material.path(), "intranet");
  certificates::Certificate c = cert("1");
  c.Files.Cert = ReadFile(material / "cert.pem");
  // The certificate serves as its own chain, because a chain that is not empty is what makes a
  // bundle due. What is still lacking is a key, as nothing was stored under private/.
  c.Files.Chain = ReadFile(material / "cert.pem");
  c.Files.CertPFX = "";
  testing::CaptureStdout out;
  ASSERT_TRUE(Store(c));
  EXPECT_EQ(out.Take(), "");
  EXPECT_EQ(ReadFile(certDir("cert/cert.pem")), c.Files.Cert);
  // Whatever openssl left of the bundle is not kept.
  EXPECT_FALSE(fs::exists(certDir("cert/cert.pfx")));
}

TEST_F(StoreTest, LocationNamesEveryPathAndCreatesNothing) {
  certificates::Certificate c;
  c.ID = 7;
  c.CommonName = "*.intranet";
  StoreLocation at = GetLocation(c);
  const std::string b = base_.str();
  EXPECT_EQ(at.CertFile, b + "/data/certificates/_wc.intranet_7/cert/cert.pem");
  EXPECT_EQ(at.ChainFile, b + "/data/certificates/_wc.intranet_7/cert/chain.pem");
  EXPECT_EQ(at.FullChainFile, b + "/data/certificates/_wc.intranet_7/cert/fullchain.pem");
  EXPECT_EQ(at.PFXFile, b + "/data/certificates/_wc.intranet_7/cert/cert.pfx");
  EXPECT_EQ(at.PrivateKeyFile, b + "/data/private/_wc.intranet_7/new/key.key");
  EXPECT_EQ(at.BackupDir, b + "/data/certificates/_wc.intranet_7/backup");
  EXPECT_TRUE(fs::is_empty(data("")));
}

TEST_F(StoreTest, NameHoldingNulWritesNothing) {
  // Cut at the NUL, "intranet_1\0..." would be certificate 1's directory.
  certificates::Certificate c = cert("x", std::string("intranet_1\0evil", 15), 2);
  c.Files.PrivateKey = "key";
  auto r = Store(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "invalid common name: it holds a NUL byte");
  EXPECT_TRUE(fs::is_empty(data("")));
}

TEST_F(StoreTest, PendingSetRotatesByTheMarkerOnly) {
  const fs::path d = data("private/intranet_42");
  Operation operation("CSR_UPDATE", 1);
  auto commit = [&](const std::string& content) {
    auto set = PendingSet::Begin(KeySets("intranet_42"), operation);
    ASSERT_TRUE(set.has_value()) << set.error().Message();
    // Nothing live changes before the commit.
    ASSERT_TRUE(set->Write("key.key", content).has_value());
    auto done = StoreTest::commit(*set);
    ASSERT_TRUE(done.has_value()) << done.error().Message();
  };
  // No marker: the live directory is used again, with what it holds.
  WriteFile(d / "new/other", "o");
  WriteFile(d / "backup/key.key", "older");
  commit("current");
  EXPECT_EQ(ReadFile(d / "new/key.key"), "current");
  EXPECT_EQ(ReadFile(d / "new/other"), "o");
  EXPECT_EQ(ReadFile(d / "backup/key.key"), "older");

  commit("next");
  EXPECT_EQ(ReadFile(d / "new/key.key"), "next");
  EXPECT_FALSE(fs::exists(d / "new/other"));
  EXPECT_EQ(ReadFile(d / "backup/key.key"), "current");
  EXPECT_EQ(ReadFile(d / "backup/other"), "o");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(d)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"backup", "new"}));
}

TEST_F(StoreTest, AbandonedSetLeavesNothing) {
  const fs::path dir = data("private/intranet_42");
  WriteFile(dir / "new/key.key", "current");
  {
    Operation operation("CSR_UPDATE", 1);
    auto set = PendingSet::Begin(KeySets("intranet_42"), operation);
    ASSERT_TRUE(set.has_value());
    ASSERT_TRUE(set->Write("key.key", "half").has_value());
  }
  EXPECT_EQ(ReadFile(dir / "new/key.key"), "current");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

// A full disk while a set is written: the error is the system's, the live set
// and its backup stay whole, and the same store succeeds once there is room.
TEST_F(StoreTest, FullDiskLosesNothing) {
  testing::SmallDisk disk(data(""), 256 * 1024);
  if (!disk.Mounted()) GTEST_SKIP() << disk.Why();
  certificates::Certificate first = cert("1");
  first.Files.PrivateKey = "key-1";
  ASSERT_TRUE(Store(first).has_value());
  // This certificate brings no key, so the certificate directory now has two generations while the
  // key directory still has key-1 alone.
  certificates::Certificate second = cert("2");
  ASSERT_TRUE(Store(second).has_value());

  certificates::Certificate big = cert("3");
  // A quarter of the disk's 256 KiB: too much while the filler takes the room, but it fits again
  // once the filler is removed.
  big.Files.FullChain = std::string(64 * 1024, 'f');
  big.Files.PrivateKey = "key-3";
  disk.Fill(data("filler"));
  auto stored = Store(big);
  ASSERT_FALSE(stored.has_value());
  EXPECT_TRUE(stored.error().Message().ends_with(": no space left on device")) << stored.error().Message();
  EXPECT_EQ(ReadFile(certDir("cert/cert.pem")), "cert-2");
  EXPECT_EQ(ReadFile(certDir("cert/fullchain.pem")), "full-2");
  EXPECT_EQ(ReadFile(certDir("backup/cert.pem")), "cert-1");
  // Key and certificate succeed or fail together here: key-3 must not go live beside cert-2.
  EXPECT_EQ(ReadFile(data("private/intranet_42/new/key.key")), "key-1");
  EXPECT_EQ(hiddenEntries(certDir("")), 0);
  EXPECT_EQ(hiddenEntries(data("private/intranet_42")), 0);

  fs::remove(data("filler"));
  // The failed attempt must not have used up a generation, so this store moves cert-2 and key-1 to
  // backup as if it were the first try.
  ASSERT_TRUE(Store(big).has_value());
  EXPECT_EQ(ReadFile(certDir("cert/fullchain.pem")), big.Files.FullChain);
  EXPECT_EQ(ReadFile(certDir("backup/cert.pem")), "cert-2");
  EXPECT_EQ(ReadFile(data("private/intranet_42/new/key.key")), "key-3");
  EXPECT_EQ(ReadFile(data("private/intranet_42/backup/key.key")), "key-1");
}

TEST(StoreDiskTest, MakeDirs) {
  testing::TempDir dir;
  // This test runs without the fixture, so it clears the umask itself to see exact modes. The
  // calls come before the first ASSERT, which could leave the test early with the mask still
  // changed.
  mode_t old = ::umask(0);
  auto made = MakeDirs((dir / "a/b/c").string());
  auto again = MakeDirs((dir / "a/b/c").string());
  WriteFile(dir / "file", "x");
  auto onFile = MakeDirs((dir / "file/sub").string());
  // An existing path is a success only when it is a directory, as for "again" above; a file at the
  // end of the path fails just like one in the middle.
  auto overFile = MakeDirs((dir / "file").string());
  ::umask(old);
  EXPECT_TRUE(made.has_value());
  EXPECT_TRUE(again.has_value());
  EXPECT_EQ(FileMode(dir / "a"), 0755u);
  EXPECT_EQ(FileMode(dir / "a/b/c"), 0755u);
  ASSERT_FALSE(onFile.has_value());
  // The report names the element that is in the way.
  EXPECT_EQ(onFile.error().Message(), "mkdir " + (dir / "file").string() + ": not a directory");
  ASSERT_FALSE(overFile.has_value());
  EXPECT_EQ(overFile.error().Message(), "mkdir " + (dir / "file").string() + ": not a directory");
}

}  // namespace
}  // namespace quendril::store
