// TLS services beyond a web server, through the built agent and the
// development server: a Java keystore that keytool reads and a Java server
// serves, files for a service that reads its key as its own user, and a bundle
// that a real HAProxy checks before the reload and then serves; the keystore
// and the bundle as their recipes in docs/recipes.md have them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <regex>
#include <thread>

#include "tests/support/e2e.hpp"
#include "tests/support/recipes.hpp"

namespace quendril::testing {
namespace {

namespace fs = std::filesystem;

// A shell line's exit status and output together.
ProgramResult Sh(const std::string& line) { return RunProgram({"sh", "-c", line}, 60s); }

// HAProxy in master-worker mode on a loopback port, serving `bundle`; stopped
// when the object goes. The master's pid is in `pidFile`: SIGUSR2 reloads it.
class HAProxy {
 public:
  HAProxy(const fs::path& dir, const std::string& bundle) : dir_(dir) {
    port_ = FreePort();
    if (port_ == 0) throw std::runtime_error("no free port");
    WriteFile(Config(),
              "global\n  maxconn 64\n"
              "defaults\n  mode http\n  timeout connect 5s\n  timeout client 5s\n  timeout server 5s\n"
              "frontend tls\n  bind 127.0.0.1:" +
                  std::to_string(port_) + " ssl crt " + bundle +
                  "\n  http-request return status 200 content-type text/plain string ok\n");
    ProgramResult started =
        Sh("haproxy -W -D -p '" + PidFile().string() + "' -f '" + Config().string() + "'");
    if (started.status != 0) {
      throw std::runtime_error("haproxy did not start (scripts/setup installs it): " + started.output);
    }
  }
  ~HAProxy() {
    const std::string text = ReadFile(PidFile());
    if (text.empty()) return;
    Terminate(std::stoi(text), 10s);
  }
  HAProxy(const HAProxy&) = delete;
  HAProxy& operator=(const HAProxy&) = delete;

  int Port() const { return port_; }
  fs::path Config() const { return dir_ / "haproxy.cfg"; }
  fs::path PidFile() const { return dir_ / "haproxy.pid"; }

 private:
  fs::path dir_;
  int port_ = 0;
};

// A Java TLS server that serves from a PKCS#12 keystore, as Tomcat or Jetty
// would: arguments keystore, password file, port. One handshake at a time is
// all a verification needs.
constexpr const char* kJavaServer = R"(
import java.io.*;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.nio.file.*;
import java.security.KeyStore;
import javax.net.ssl.*;

public class Serve {
  public static void main(String[] args) throws Exception {
    char[] password = Files.readAllLines(Path.of(args[1])).get(0).toCharArray();
    KeyStore store = KeyStore.getInstance("PKCS12");
    try (InputStream in = new FileInputStream(args[0])) { store.load(in, password); }
    KeyManagerFactory keys = KeyManagerFactory.getInstance(KeyManagerFactory.getDefaultAlgorithm());
    keys.init(store, password);
    SSLContext tls = SSLContext.getInstance("TLS");
    tls.init(keys.getKeyManagers(), null, null);
    ServerSocket server = tls.getServerSocketFactory().createServerSocket(
        Integer.parseInt(args[2]), 16, InetAddress.getLoopbackAddress());
    while (true) {
      try (SSLSocket client = (SSLSocket) server.accept()) {
        client.startHandshake();
      } catch (IOException e) {
        // the next client
      }
    }
  }
}
)";

// Stops the Java server whose pid the reload command left in `pidFile`.
class StopsJava {
 public:
  explicit StopsJava(fs::path pidFile) : pidFile_(std::move(pidFile)) {}
  ~StopsJava() {
    const std::string text = ReadFile(pidFile_);
    if (text.empty()) return;
    Terminate(std::stoi(text), 10s);
  }
  StopsJava(const StopsJava&) = delete;
  StopsJava& operator=(const StopsJava&) = delete;

 private:
  fs::path pidFile_;
};

std::string Fingerprint(const std::string& pem) {
  TempDir dir;
  WriteFile(dir / "c.pem", pem);
  return Sh("openssl x509 -noout -fingerprint -sha256 -in '" + (dir / "c.pem").string() + "'").output;
}

// The report body as sent, with every duration replaced by N.
std::string Report(DevServer& server, int64_t taskId) {
  auto reports = server.Requests("/task/" + std::to_string(taskId) + "/report");
  if (reports.size() != 1) return "<" + std::to_string(reports.size()) + " reports>";
  return std::regex_replace(std::string(reports[0]["body"]), std::regex(R"("duration_ms":\d+)"),
                            R"("duration_ms":N)");
}

struct Owner {
  uid_t uid;
  gid_t gid;
  unsigned mode;
  bool operator==(const Owner&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Owner& o) {
  return os << "uid " << o.uid << " gid " << o.gid << " mode " << std::oct << o.mode << std::dec;
}
Owner OwnerOf(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {static_cast<uid_t>(-1), static_cast<gid_t>(-1), 0};
  return {st.st_uid, st.st_gid, st.st_mode & 07777u};
}

TEST(ServiceTargetsTest, KeystoreServiceUserAndAProxyThatChecksItsBundle) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to a service user needs root";
  if (Sh("command -v keytool").status != 0) FAIL() << "keytool is missing: scripts/setup installs it";
  DevServer server;
  TempDir www;
  const std::string w = www.str();
  const PemPair old = SelfSignedPem("old.example");
  WriteFile(www / "edge.pem", old.key + old.cert, 0600);
  HAProxy proxy(www.path(), w + "/edge.pem");
  WriteFile(www / "keystore.pass", "s3cret-for-java\n", 0600);
  WriteFile(www / "Serve.java", kJavaServer);
  StopsJava java(www / "java.pid");
  const int javaPort = FreePort();
  ASSERT_NE(javaPort, 0);

  Agent agent;
  // The Java and HAProxy targets are their recipes in docs/recipes.md with
  // this host's paths and commands, and daemon (uid and gid 1), a user of
  // every Debian host, for the Java server's user.
  const std::string keystore = w + "/keystore.p12", pass = w + "/keystore.pass";
  const config::Installation javaTarget =
      ForHost(Recipe("Java keystore"),
              {{"path", keystore},
               {"password_file", pass},
               {"owner", "daemon"},
               {"group", "daemon"},
               {"test", "keytool -list -keystore " + keystore + " -storetype PKCS12 -storepass:file " + pass},
               // The Java server starts afresh on the new keystore, and must present
               // the new certificate there.
               {"reload", "kill $(cat " + w + "/java.pid 2>/dev/null) 2>/dev/null; java " + w +
                              "/Serve.java " + keystore + " " + pass + " " + std::to_string(javaPort) +
                              " > " + w + "/java.log 2>&1 & echo $! > " + w + "/java.pid"},
               {"verify", "127.0.0.1:" + std::to_string(javaPort)}});
  const config::Installation mqtt{"mqtt",
                                  "apache",
                                  {{"fullchain_path", w + "/full.pem"},
                                   {"key_path", w + "/key.pem"},
                                   {"owner", "daemon"},
                                   {"group", "daemon"},
                                   {"key_mode", "0640"},
                                   {"cert_mode", "0644"},
                                   {"reload", "true"}}};
  const config::Installation edgeTarget =
      ForHost(Recipe("HAProxy"), {{"path", w + "/edge.pem"},
                                  {"test", "haproxy -c -f " + proxy.Config().string()},
                                  {"reload", "kill -USR2 $(cat " + proxy.PidFile().string() + ")"},
                                  {"verify", "127.0.0.1:" + std::to_string(proxy.Port())}});
  agent.WriteCertificatesYaml(CertificatesYaml(7, {javaTarget, mqtt, edgeTarget}));
  agent.WriteEnv("API_URL=" + server.BaseUrl() + "\nAPI_TOKEN=agent-token\n");
  server.PutCertificate({{"id", 7}, {"common_name", "shop.example"}, {"status", "PENDING"}});
  server.AddTask(7, "CSR_UPDATE");
  const int64_t install = server.AddTask(7, "CERT_INSTALL");
  agent.Start();
  ASSERT_TRUE(server.WaitForRequests("/task/[0-9]+/report", 2, 120s))
      << agent.Stdout() << agent.Stderr() << ReadFile(www / "java.log");
  agent.Signal(SIGTERM);
  ASSERT_EQ(agent.Wait(10s), 0);

  EXPECT_EQ(Report(server, install),
            R"({"status":"completed","report":{"summary":{"total":3,"success":3,"failed":0,"duration_ms":N},)"
            R"("installations_results":[{"id":"java","type":"pkcs12","duration_ms":N,"message":""},)"
            R"({"id":"mqtt","type":"apache","duration_ms":N,"message":""},)"
            R"({"id":"edge","type":"bundle","duration_ms":N,"message":""}]}})");
  auto issued = server.State()["issued"];
  ASSERT_EQ(issued.size(), 1u);
  const std::string cert = issued[0]["cert"];

  // Java's reader and openssl's read the keystore with its password.
  ProgramResult listed = Sh("keytool -list -v -keystore " + w +
                            "/keystore.p12 -storetype PKCS12 -storepass:file " + w + "/keystore.pass");
  EXPECT_EQ(listed.status, 0) << listed.output;
  for (const char* line : {"Alias name: shop.example\n", "Entry type: PrivateKeyEntry\n",
                           "Certificate chain length: 2\n", "Owner: CN=shop.example"}) {
    EXPECT_NE(listed.output.find(line), std::string::npos) << line << listed.output;
  }
  ProgramResult info =
      Sh("openssl pkcs12 -info -noout -in " + w + "/keystore.p12 -passin file:" + w + "/keystore.pass 2>&1");
  EXPECT_EQ(info.status, 0) << info.output;
  EXPECT_NE(info.output.find("MAC: sha256"), std::string::npos) << info.output;
  ProgramResult leaf = Sh("openssl pkcs12 -in " + w + "/keystore.p12 -passin file:" + w +
                          "/keystore.pass -nokeys -clcerts | openssl x509");
  EXPECT_EQ(leaf.output, cert);

  // The service user reads its key through its group; no one else does.
  EXPECT_EQ(OwnerOf(www / "keystore.p12"), (Owner{1, 1, 0640}));
  EXPECT_EQ(OwnerOf(www / "key.pem"), (Owner{1, 1, 0640}));
  EXPECT_EQ(OwnerOf(www / "full.pem"), (Owner{1, 1, 0644}));
  EXPECT_EQ(OwnerOf(www / "edge.pem"), (Owner{0, 0, 0600}))
      << "a target without the keys keeps today's rules";

  // The proxy took the bundle after its own check: it serves the new certificate.
  EXPECT_NE(Fingerprint(cert), Fingerprint(old.cert));
  ProgramResult served =
      Sh("openssl s_client -connect 127.0.0.1:" + std::to_string(proxy.Port()) +
         " -servername shop.example </dev/null 2>/dev/null | openssl x509 -noout -fingerprint "
         "-sha256");
  EXPECT_EQ(served.output, Fingerprint(cert));

  // status knows a keystore by what it holds.
  ProgramResult status = RunProgram({(agent.BaseDir() / "quendril-agent").string(), "status", "--json"}, 60s);
  EXPECT_EQ(status.status, 0) << status.output;
  auto targets = nlohmann::json::parse(status.output)["certificates"][0]["targets"];
  ASSERT_EQ(targets.size(), 3u) << status.output;
  for (const auto& t : targets) EXPECT_EQ(t["state"], "installed") << t.dump();
}

}  // namespace
}  // namespace quendril::testing
