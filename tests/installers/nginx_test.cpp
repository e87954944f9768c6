// The installers that write files against a real web server: nginx on a
// loopback port, with its own prefix, configuration and pid file, reloaded by
// the installer's command.

#include "tests/support/nginx.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "app/installers/kinds.hpp"
#include "app/utils/console/console.hpp"
#include "tests/installers/support.hpp"
#include "tests/support/recipes.hpp"
#include "tests/support/support.hpp"

namespace quendril::installers {
namespace {

using namespace std::chrono_literals;
using testing::Nginx;

// Runs a shell line that must succeed and hands back its output.
std::string Sh(const std::string& line) {
  auto r = console::ExecuteWithTimeout(60s, "sh", {"-c", line});
  EXPECT_FALSE(r.error) << line << ": " << r.error->Message() << "\n" << r.output;
  return r.output;
}

// A self-signed certificate and its key, quick to make.
void MakeCertificate(const std::filesystem::path& cert, const std::filesystem::path& key,
                     const std::string& cn) {
  std::filesystem::create_directories(cert.parent_path());
  std::filesystem::create_directories(key.parent_path());
  Sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj '/CN=" + cn +
     "' -keyout '" + key.string() + "' -out '" + cert.string() + "'");
}

std::string Fingerprint(const std::filesystem::path& cert) {
  const std::string print = testing::Fingerprint(testing::ReadFile(cert));
  EXPECT_FALSE(print.empty()) << "no certificate in " << cert;
  return print;
}

// The fingerprint of the certificate the server presents once it presents
// `want` (a file) or the wait is over; empty while it does not answer.
std::string WaitServed(int port, const std::filesystem::path& want) {
  return testing::Fingerprint(testing::WaitServed(port, testing::ReadFile(want)));
}

// An old pair under old/ that the server serves from live/ (`certificate`
// and `key` there, one file when they are the same name), and a new one in
// the store (store/fullchain.pem, store/key.key).
void LayOut(const testing::TempDir& dir, const std::string& certificate, const std::string& key,
            unsigned certificateMode, unsigned keyMode) {
  MakeCertificate(dir / "old/cert.pem", dir / "old/key.pem", "old.quendril.test");
  MakeCertificate(dir / "store/fullchain.pem", dir / "store/key.key", "new.quendril.test");
  const std::string oldCert = testing::ReadFile(dir / "old/cert.pem");
  const std::string oldKey = testing::ReadFile(dir / "old/key.pem");
  if (certificate == key) {
    testing::WriteFile(dir / "live" / key, oldKey + oldCert, keyMode);
  } else {
    testing::WriteFile(dir / "live" / certificate, oldCert, certificateMode);
    testing::WriteFile(dir / "live" / key, oldKey, keyMode);
  }
}

// Each kind that writes files, installed the way the agent installs it (the
// table's Install) under a server that reads those files.
TEST(NginxTest, ReloadedServerPresentsTheNewCertificate) {
  struct Case {
    const char* type;
    std::string certificate, key;                 // the files the server reads, under live/
    std::map<std::string, std::string> settings;  // but the reload; {live} is that directory
  };
  const Case cases[] = {
      {"apache",
       "fullchain.pem",
       "privkey.pem",
       {{"fullchain_path", "{live}/fullchain.pem"}, {"key_path", "{live}/privkey.pem"}}},
      // The server takes its key and its certificate from the same file.
      {"bundle", "edge.pem", "edge.pem", {{"path", "{live}/edge.pem"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    testing::TempDir dir;
    const std::string p = dir.str(), live = p + "/live";
    LayOut(dir, c.certificate, c.key, 0644, 0600);
    Nginx server(live + "/" + c.certificate, live + "/" + c.key);

    const std::string oldPrint = Fingerprint(dir / "old/cert.pem");
    const std::string newPrint = Fingerprint(dir / "store/fullchain.pem");
    ASSERT_NE(oldPrint, newPrint);
    ASSERT_EQ(WaitServed(server.Port(), dir / "old/cert.pem"), oldPrint) << server.Log();

    store::StoreLocation location;
    location.FullChainFile = p + "/store/fullchain.pem";
    location.PrivateKeyFile = p + "/store/key.key";
    config::Installation conf{"nginx-1", c.type, {{"reload", server.Reload()}}};
    for (const auto& [k, v] : c.settings) conf.Config[k] = testing::ReplaceAll(v, "{live}", live);
    const Kind* kind = Find(c.type);
    ASSERT_NE(kind, nullptr);
    auto r = Install(*kind, conf, location);
    ASSERT_TRUE(r) << r.error().Message();

    EXPECT_EQ(WaitServed(server.Port(), dir / "store/fullchain.pem"), newPrint) << server.Log();
  }
}

// The nginx recipe of docs/recipes.md, with this server's paths and commands:
// the agent's road checks the new pair with `nginx -t`, reloads, and finds the
// new certificate served.
TEST(NginxTest, RecipeInstallsChecksReloadsAndVerifies) {
  testing::TempDir dir;
  const std::string p = dir.str(), live = p + "/live";
  LayOut(dir, "fullchain.pem", "privkey.pem", 0644, 0600);
  Nginx server(live + "/fullchain.pem", live + "/privkey.pem");
  const std::string oldPrint = Fingerprint(dir / "old/cert.pem");
  const std::string newPrint = Fingerprint(dir / "store/fullchain.pem");
  ASSERT_EQ(WaitServed(server.Port(), dir / "old/cert.pem"), oldPrint) << server.Log();

  const config::Installation target =
      testing::ForHost(testing::Recipe("nginx"), {{"fullchain_path", live + "/fullchain.pem"},
                                                  {"key_path", live + "/privkey.pem"},
                                                  {"test", server.Command() + " -t"},
                                                  {"reload", server.Command() + " -s reload"},
                                                  {"verify", "127.0.0.1:" + std::to_string(server.Port())}});
  store::StoreLocation location;
  location.FullChainFile = p + "/store/fullchain.pem";
  location.PrivateKeyFile = p + "/store/key.key";
  const Kind* kind = Find(target.Type);
  ASSERT_NE(kind, nullptr) << target.Type;
  auto r = Install(*kind, target, location);
  ASSERT_TRUE(r) << r.error().Message() << "\n" << server.Log();
  EXPECT_EQ(testing::ReadFile(dir / "live/fullchain.pem"), testing::ReadFile(dir / "store/fullchain.pem"));
  EXPECT_EQ(WaitServed(server.Port(), dir / "store/fullchain.pem"), newPrint) << server.Log();
}

mode_t ModeOf(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// After the reload: the served certificate verified, and the previous files
// put back (and reloaded) when the reload or the verification fails, for
// both kinds that write files, under a real server.
TEST(NginxTest, RollbackAndVerifyAgainstTheServedCertificate) {
  struct Kind {
    const char* type;
    std::string certificate, key;  // under live/
  };
  const Kind kinds[] = {{"apache", "fullchain.pem", "privkey.pem"}, {"bundle", "edge.pem", "edge.pem"}};
  enum class Verify { none, self, elsewhere };
  struct Case {
    const char* name;
    bool failingReload;
    Verify verify;
    bool rollback;
    bool ok;
    bool newServed;
    const char* tail;  // how the message ends
  };
  const Case cases[] = {
      {"sound pair, verified", false, Verify::self, false, true, true, ""},
      {"failing reload, rollback", true, Verify::none, true, false, false, "; previous files restored"},
      {"failing reload, no rollback", true, Verify::none, false, false, true, "exit status 1"},
      {"another certificate at the address, rollback", false, Verify::elsewhere, true, false, false,
       "not the installed certificate; previous files restored"},
  };
  testing::TempDir shared;
  MakeCertificate(shared / "other/cert.pem", shared / "other/key.pem", "other.quendril.test");
  Nginx elsewhere((shared / "other/cert.pem").string(), (shared / "other/key.pem").string());
  for (const Kind& k : kinds) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(k.type) + ": " + c.name);
      testing::TempDir dir;
      const std::string p = dir.str(), live = p + "/live";
      LayOut(dir, k.certificate, k.key, 0644, 0640);
      const std::string oldFiles =
          testing::ReadFile(dir / "live" / k.certificate) + testing::ReadFile(dir / "live" / k.key);
      Nginx server(live + "/" + k.certificate, live + "/" + k.key);
      const std::string oldPrint = Fingerprint(dir / "old/cert.pem");
      const std::string newPrint = Fingerprint(dir / "store/fullchain.pem");
      ASSERT_EQ(WaitServed(server.Port(), dir / "old/cert.pem"), oldPrint) << server.Log();

      store::StoreLocation location;
      location.FullChainFile = p + "/store/fullchain.pem";
      location.PrivateKeyFile = p + "/store/key.key";
      // A reload that fails (the first time) after the server took the new
      // files: rolling back has to reload again to bring the old ones into service.
      int reloads = 0;
      const std::string reload =
          server.Reload() +
          (c.failingReload ? " && { [ -e " + p + "/failed ] || { touch " + p + "/failed; false; }; }" : "");
      config::Installation conf{"nginx-1", k.type, {{"reload", reload}}};
      if (k.certificate == k.key) {
        conf.Config["path"] = live + "/" + k.key;
      } else {
        conf.Config["fullchain_path"] = live + "/" + k.certificate;
        conf.Config["key_path"] = live + "/" + k.key;
      }
      const int port = c.verify == Verify::elsewhere ? elsewhere.Port() : server.Port();
      const std::string address = "127.0.0.1:" + std::to_string(port);
      if (c.verify != Verify::none) conf.Config["verify"] = address;
      if (c.rollback) conf.Config["rollback"] = "true";
      const Host host{
          .run =
              [&](const std::string& name, const std::vector<std::string>& args, console::Output output) {
                ++reloads;
                return console::Execute(name, args, output);
              },
          .pace = verify::Pace{std::chrono::seconds(2), std::chrono::milliseconds(100)}};

      auto r = Install(*Find(k.type), conf, location, host);
      ASSERT_EQ(static_cast<bool>(r), c.ok) << (r ? "" : r.error().Message());
      const std::string nowFiles =
          testing::ReadFile(dir / "live" / k.certificate) + testing::ReadFile(dir / "live" / k.key);
      if (!c.ok) {
        const std::string message = r.error().Message();
        EXPECT_TRUE(message.ends_with(c.tail)) << message;
        if (c.verify == Verify::elsewhere) {
          EXPECT_TRUE(message.starts_with("verify " + address + ": served CN=other.quendril.test (SHA-256 "))
              << message;
        } else {
          EXPECT_TRUE(message.starts_with(std::string(k.type) + " reload failed: ")) << message;
        }
      }
      EXPECT_EQ(reloads, c.rollback && !c.ok ? 2 : 1);
      if (c.newServed) {
        EXPECT_NE(nowFiles, oldFiles);
        EXPECT_EQ(WaitServed(server.Port(), dir / "store/fullchain.pem"), newPrint) << server.Log();
      } else {
        EXPECT_EQ(nowFiles, oldFiles);
        EXPECT_EQ(ModeOf(dir / "live" / k.key), 0640u);
        if (k.certificate != k.key) {
          EXPECT_EQ(ModeOf(dir / "live" / k.certificate), 0644u);
        }
        EXPECT_EQ(WaitServed(server.Port(), dir / "old/cert.pem"), oldPrint) << server.Log();
      }
      for (const auto& entry : std::filesystem::directory_iterator(live)) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << "left behind: " << entry.path();
      }
    }
  }
}

// The server's own configuration test between the new files and the reload:
// `nginx -t` that refuses the new pair stops the reload (and with rollback the
// old files come back byte for byte, still served); one that accepts it lets
// the reload run.
TEST(NginxTest, ConfigurationTestGuardsTheReload) {
  struct Case {
    const char* name;
    bool mismatchedPair;  // the stored key belongs to another certificate
    bool rollback;
  };
  const Case cases[] = {
      {"nginx -t refuses the new pair, rollback", true, true},
      {"nginx -t refuses the new pair, no rollback", true, false},
      {"nginx -t accepts the new pair", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string p = dir.str(), live = p + "/live";
    LayOut(dir, "fullchain.pem", "privkey.pem", 0644, 0600);
    if (c.mismatchedPair)
      MakeCertificate(dir / "stray/cert.pem", dir / "store/key.key", "stray.quendril.test");
    const std::string oldFiles =
        testing::ReadFile(dir / "live/fullchain.pem") + testing::ReadFile(dir / "live/privkey.pem");
    Nginx server(live + "/fullchain.pem", live + "/privkey.pem");
    const std::string oldPrint = Fingerprint(dir / "old/cert.pem");
    const std::string newPrint = Fingerprint(dir / "store/fullchain.pem");
    ASSERT_EQ(WaitServed(server.Port(), dir / "old/cert.pem"), oldPrint) << server.Log();

    store::StoreLocation location;
    location.FullChainFile = p + "/store/fullchain.pem";
    location.PrivateKeyFile = p + "/store/key.key";
    config::Installation conf{"nginx-1",
                              "apache",
                              {{"fullchain_path", live + "/fullchain.pem"},
                               {"key_path", live + "/privkey.pem"},
                               {"test", server.Command() + " -t"},
                               {"reload", server.Command() + " -s reload && touch " + p + "/reloaded"}}};
    if (c.rollback) conf.Config["rollback"] = "true";
    auto r = Install(*Find("apache"), conf, location);
    const std::string nowFiles =
        testing::ReadFile(dir / "live/fullchain.pem") + testing::ReadFile(dir / "live/privkey.pem");

    if (!c.mismatchedPair) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_TRUE(std::filesystem::exists(dir / "reloaded"));
      EXPECT_EQ(WaitServed(server.Port(), dir / "store/fullchain.pem"), newPrint) << server.Log();
      continue;
    }
    ASSERT_FALSE(r);
    const std::string message = r.error().Message();
    const std::string head = std::string("apache configuration test failed: exit status 1") +
                             (c.rollback ? "; previous files restored" : "") +
                             "; the reload was not run; its output: ";
    EXPECT_TRUE(message.starts_with(head)) << message;
    // nginx's own words, from the end of what it wrote.
    EXPECT_TRUE(message.ends_with("/nginx.conf test failed")) << message;
    EXPECT_NE(message.find("key values mismatch"), std::string::npos) << message;
    EXPECT_FALSE(std::filesystem::exists(dir / "reloaded"));
    if (c.rollback) {
      EXPECT_EQ(nowFiles, oldFiles);
    } else {
      EXPECT_NE(nowFiles, oldFiles);
    }
    // Either way the server, never reloaded, still serves the old pair.
    EXPECT_EQ(WaitServed(server.Port(), dir / "old/cert.pem"), oldPrint) << server.Log();
    for (const auto& entry : std::filesystem::directory_iterator(live)) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << "left behind: " << entry.path();
    }
  }
}

}  // namespace
}  // namespace quendril::installers
