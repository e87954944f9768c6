// The keystore kind: what Java's keytool and openssl read from the file that
// the one road writes, what `status` makes of a keystore, and its failures.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "app/installers/pkcs12/keystore.hpp"
#include "app/status/status.hpp"
#include "tests/installers/support.hpp"
#include "tests/support/support.hpp"

namespace quendril::installers::pkcs12 {
namespace {

using namespace std::chrono_literals;
using testing::FileScene;
using testing::ReadFile;
using testing::WriteFile;

// Runs a shell line; its output with its exit status in front ("0\n…").
std::string Sh(const std::string& line) {
  // On failure the runner's message stands in front instead of "0". For a pipeline the shell
  // reports the status of its last command only.
  auto r = console::ExecuteWithTimeout(60s, "sh", {"-c", line});
  return (r.error ? r.error->Message() : "0") + "\n" + r.output;
}

// Counts occurrences that do not overlap. `word` must not be empty, or the position would never
// move forward.
size_t Count(const std::string& text, const std::string& word) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(word, at)) != std::string::npos; at += word.size()) ++n;
  return n;
}

// emplace leaves a key that is already there alone, so settings given by the caller win over these
// defaults, as the reload in the failure test does.
config::Installation Keystore(const FileScene& scene, std::map<std::string, std::string> settings = {}) {
  settings.emplace("path", "{d}/store.p12");
  settings.emplace("password_file", "{s}/store.pass");
  settings.emplace("reload", "true");
  return scene.Conf(settings, "pkcs12");
}

TEST(Pkcs12InstallerTest, KeystoreThatKeytoolAndOpensslRead) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> settings;
    std::string alias;
  };
  // Without an alias the keystore takes the common name of the certificate, which UseRealSet makes
  // shop.example by default.
  const Case cases[] = {
      {"alias from the common name", {}, "shop.example"},
      {"alias given", {{"alias", "tomcat"}}, "tomcat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileScene scene;
    scene.UseRealSet();
    auto r = testing::InstallByType(Keystore(scene, c.settings), scene.location);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(testing::FileMode(scene / "d/store.p12"), 0600u) << "a new keystore is for its owner alone";
    const std::string store = (scene / "d/store.p12").string(), pass = (scene / "s/store.pass").string();

    const std::string listed = Sh("keytool -list -v -keystore '" + store +
                                  "' -storetype PKCS12 -storepass:file '" + pass + "' 2>&1");
    EXPECT_TRUE(listed.starts_with("0\n")) << listed;
    // The line break is part of the search, so a longer alias that merely starts with the expected
    // one does not match.
    EXPECT_NE(listed.find("Alias name: " + c.alias + "\n"), std::string::npos) << listed;
    EXPECT_NE(listed.find("Entry type: PrivateKeyEntry\n"), std::string::npos) << listed;
    // Two certificates: the leaf and the scene's own CA, which is the whole chain.
    EXPECT_NE(listed.find("Certificate chain length: 2\n"), std::string::npos) << listed;
    EXPECT_NE(listed.find("Owner: CN=shop.example\n"), std::string::npos) << listed;

    // The algorithms as openssl reads them, and what the bags hold.
    const std::string info =
        Sh("openssl pkcs12 -info -noout -in '" + store + "' -passin 'file:" + pass + "' 2>&1");
    EXPECT_TRUE(info.starts_with("0\n")) << info;
    EXPECT_NE(info.find("MAC: sha256, Iteration 10000\n"), std::string::npos) << info;
    // The certificates and the private key are encrypted separately, so their algorithms are
    // checked apart: this line is for the certificates, the shrouded bag below for the key.
    EXPECT_NE(
        info.find("PKCS7 Encrypted data: PBES2, PBKDF2, AES-256-CBC, Iteration 10000, PRF hmacWithSHA256\n"),
        std::string::npos)
        << info;
    EXPECT_NE(info.find("Shrouded Keybag: PBES2, PBKDF2, AES-256-CBC, Iteration 10000, PRF hmacWithSHA256\n"),
              std::string::npos)
        << info;
    // -clcerts picks the certificate that belongs to the key, and `openssl x509` strips the bag
    // attributes printed around it, so what is left can be compared with the stored PEM byte for
    // byte.
    const std::string leaf =
        Sh("openssl pkcs12 -in '" + store + "' -passin 'file:" + pass + "' -nokeys -clcerts | openssl x509");
    EXPECT_EQ(leaf, "0\n" + ReadFile(scene / "s/cert.pem"));
    const std::string all = Sh("openssl pkcs12 -in '" + store + "' -passin 'file:" + pass + "' -nokeys");
    EXPECT_EQ(Count(all, "-----BEGIN CERTIFICATE-----"), 2u) << all;
    // With -nokeys the key's own name is not printed, so one match means that a single certificate
    // carries the alias and the other does not.
    EXPECT_EQ(Count(all, "friendlyName: " + c.alias + "\n"), 1u) << all;
    // Only the start is compared: a success would begin with "0", a failure with the runner's
    // message.
    EXPECT_EQ(Sh("openssl pkcs12 -in '" + store + "' -passin pass:wrong -noout 2>/dev/null").substr(0, 2),
              "ex")
        << "opened without its password";
  }
}

// Each keystore is encrypted afresh, so status asks what it holds rather
// than comparing bytes.
TEST(Pkcs12InstallerTest, StatusTellsAKeystoreByWhatItHolds) {
  using Change = std::function<void(const FileScene&, config::Installation&)>;
  // `change` runs after a good installation, and `state` is what status must say next. It takes
  // the target by reference because one row alters the alias there rather than a file.
  struct Case {
    const char* name;
    Change change;
    std::string state;
  };
  // The new set has the same common name and so the same default alias; only its key and
  // certificates tell it apart. Without a readable password the keystore cannot be opened for
  // comparison, hence "unknown" rather than "differs".
  const Case cases[] = {
      {"installed again: other bytes, the same content",
       [](const FileScene& s, config::Installation& conf) {
         // A failed ASSERT inside a lambda leaves the lambda only; the loop still goes on to its
         // last check.
         const std::string first = ReadFile(s / "d/store.p12");
         ASSERT_TRUE(testing::InstallByType(conf, s.location));
         ASSERT_NE(ReadFile(s / "d/store.p12"), first);
       },
       "installed"},
      {"another password",
       [](const FileScene& s, config::Installation&) { WriteFile(s / "s/store.pass", "other\n", 0600); },
       "differs"},
      {"another alias", [](const FileScene&, config::Installation& conf) { conf.Config["alias"] = "jetty"; },
       "differs"},
      {"a new set in the store", [](const FileScene& s, config::Installation&) { s.UseRealSet(); },
       "differs"},
      {"not a keystore",
       [](const FileScene& s, config::Installation&) { WriteFile(s / "d/store.p12", "not DER\n", 0600); },
       "differs"},
      {"a password file that cannot be read",
       [](const FileScene& s, config::Installation&) { std::filesystem::remove(s / "s/store.pass"); },
       "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileScene scene;
    scene.UseRealSet();
    config::Installation conf = Keystore(scene);
    // Checked before, after installing and after the change, so the final state can be put down to
    // the change alone.
    EXPECT_EQ(status::TargetState(conf, scene.location), "missing");
    auto r = testing::InstallByType(conf, scene.location);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(status::TargetState(conf, scene.location), "installed");
    c.change(scene, conf);
    EXPECT_EQ(status::TargetState(conf, scene.location), c.state);
  }
}

TEST(Pkcs12InstallerTest, Failures) {
  using Prepare = std::function<void(FileScene&)>;
  struct Case {
    const char* name;
    Prepare prepare;
    std::string error;  // {s}: the store
  };
  // Each row breaks one thing in an otherwise complete store, so the error expected is the only
  // one there is to report.
  const Case cases[] = {
      {"no key in the store", [](FileScene& s) { std::filesystem::remove(s / "s/key.key"); },
       "read private key: open {s}/key.key: no such file or directory"},
      {"no chain stored", [](FileScene& s) { s.location.ChainFile.clear(); }, "chain is not available"},
      {"a key of another certificate",
       [](FileScene& s) {
         // Puts the first set's certificate back over a second set. The key is then sound but
         // belongs to the second certificate, although both name shop.example.
         const std::string cert = ReadFile(s / "s/cert.pem");
         s.UseRealSet();
         WriteFile(s / "s/cert.pem", cert);
       },
       "the private key does not belong to the certificate"},
      {"a certificate that is not one", [](FileScene& s) { WriteFile(s / "s/cert.pem", "CERT\n"); },
       "read certificate: no certificate: no start line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileScene scene;
    scene.UseRealSet();
    WriteFile(scene / "d/store.p12", "OLD\n", 0600);
    // Must follow UseRealSet, which would otherwise write the removed key or spoiled certificate
    // anew. The scene is not const here because one row clears a path in its location.
    c.prepare(scene);
    auto r = testing::InstallByType(Keystore(scene, {{"reload", "touch '{s}/reloaded'"}}), scene.location);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), scene.Fill(c.error));
    // The old content, which is no keystore, must survive: the failure comes before the
    // destination is replaced, and the reload's marker file must be absent too.
    EXPECT_EQ(ReadFile(scene / "d/store.p12"), "OLD\n");
    EXPECT_FALSE(std::filesystem::exists(scene / "s/reloaded"));
  }
}

}  // namespace
}  // namespace quendril::installers::pkcs12
