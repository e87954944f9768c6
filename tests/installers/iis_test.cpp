/*
 * Drives the IIS installer against a fake powershell that records each call and gives prepared
 * answers. The installer makes its calls in a fixed order, and the answers are tied to it by
 * number: 1 loads the IIS module, 2 looks up the site, 3 imports the PFX file, 4 lists the HTTPS
 * bindings, and from 5 on each call assigns the certificate to one binding. The tests compare the
 * scripts, the log lines and the returned error word for word. FakeWindows and LogCapture must
 * both exist before Install runs, as they replace PATH and the process-wide logger.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "app/installers/iis/installer.hpp"
#include "tests/installers/support.hpp"
#include "tests/support/support.hpp"

namespace quendril::installers::iis {
namespace {

using testing::Answer;
using testing::Err;
using testing::Errors;
using testing::FakeWindows;
using testing::Info;
using testing::LogCapture;
using testing::LogLine;
using testing::Pfx;

// The whole script of the first call; it does nothing but load the module, so its exit status
// tells whether IIS can be managed here.
const std::string kValidateIIS = "Import-Module WebAdministration -ErrorAction Stop";

// The script builders take values already quoted as PowerShell literals, so that a test spells out
// the quoting it expects. Tabs and line breaks count, because scripts are compared as whole
// strings.
std::string SiteScript(const std::string& literal) {
  return "\n"
         "\t\t\tImport-Module WebAdministration -ErrorAction Stop\n"
         "\t\t\t(Get-Website -Name " +
         literal +
         ").Name\n"
         "\t\t";
}

// Printing the thumbprint is what links this step to the assignments: the installer reads it from
// the output and puts it into the later scripts.
std::string ImportScript(const std::string& literal) {
  return "$cert = Import-PfxCertificate -FilePath " + literal +
         " -CertStoreLocation Cert:\\LocalMachine\\My; Write-Output $cert.Thumbprint";
}

// ConvertTo-Json gives a bare object for one binding and an array for several, which is why the
// tests feed the installer both forms.
std::string BindingsScript(const std::string& literal) {
  return "\n"
         "\t\tImport-Module WebAdministration -ErrorAction Stop\n"
         "\t\tGet-WebBinding -Name " +
         literal +
         " -Protocol https | ConvertTo-Json\n"
         "\t";
}

// The pattern is matched with -like against the binding information, so its leading * is a real
// wildcard standing for the address, while port and host are fixed. The throw turns a binding that
// has vanished since the listing into a failed call with a message.
std::string AssignScript(const std::string& site, const std::string& pattern, const std::string& thumbprint) {
  return "\n"
         "\t\tImport-Module WebAdministration -ErrorAction Stop\n"
         "\n"
         "\t\t$binding = Get-WebBinding -Name " +
         site +
         " -Protocol https |\n"
         "\t\t\tWhere-Object {\n"
         "\t\t\t\t$_.bindingInformation -like " +
         pattern +
         "\n"
         "\t\t\t}\n"
         "\n"
         "\t\tif ($null -eq $binding) {\n"
         "\t\t\tthrow \"HTTPS binding not found\"\n"
         "\t\t}\n"
         "\n"
         "\t\t$binding.AddSslCertificate(\n"
         "\t\t\t" +
         thumbprint +
         ",\n"
         "\t\t\t\"MY\"\n"
         "\t\t)\n"
         "\t";
}

// Empty arguments leave the key out altogether, so an empty site here stands for a configuration
// without one.
config::Installation Conf(const std::string& site, const std::string& hostname) {
  config::Installation conf{"iis-1", "iis", {}};
  if (!site.empty()) conf.Config["site"] = site;
  if (!hostname.empty()) conf.Config["hostname"] = hostname;
  return conf;
}

// The PFX path is the only stored file that these tests give the installer.
store::StoreLocation Location(const std::string& pfx) {
  store::StoreLocation loc;
  loc.PFXFile = pfx;
  return loc;
}

// Picks the line logged before each attempt, so it lists the bindings that were tried, in order,
// whether or not the assignment then succeeded.
std::vector<LogLine> Assignments(const std::vector<LogLine>& lines) {
  std::vector<LogLine> out;
  for (const auto& l : lines) {
    if (l.msg.find("Assigning certificate to binding") != std::string::npos) out.push_back(l);
  }
  return out;
}

TEST(IisInstallerTest, CompleteRunScriptsAndLog) {
  FakeWindows fake;
  LogCapture log;
  const std::string pfx = fake.MakePfx(Pfx::File);
  // PowerShell ends its lines with CRLF; the name must count as found in spite of it.
  fake.Answer(2, {"Default Web Site\r\n"});
  // The spaces and the line break around the thumbprint must be gone before it enters the
  // assignment scripts.
  fake.Answer(3, {"  ABCDEF0123\r\n"});
  // Of the three bindings the first and the third carry the configured host in other spellings,
  // and the second has no host. So two assignments follow, which makes six calls in all.
  fake.Answer(4, {R"([
  {"protocol": "https", "bindingInformation": "*:443:shop.example.com", "sslFlags": 1},
  {"protocol": "https", "bindingInformation": "*:443:"},
  {"protocol": "https", "bindingInformation": "10.0.0.5:8443:SHOP.example.COM"}
]
)"});

  auto r = Install(Conf("Default Web Site", "Shop.Example.com"), Location(pfx));
  ASSERT_TRUE(r) << r.error().Message();

  const std::vector<std::string> want = {
      kValidateIIS,
      SiteScript("'Default Web Site'"),
      ImportScript("'" + pfx + "'"),
      BindingsScript("'Default Web Site'"),
      AssignScript("'Default Web Site'", "'*:443:shop.example.com'", "'ABCDEF0123'"),
      AssignScript("'Default Web Site'", "'*:8443:SHOP.example.COM'", "'ABCDEF0123'"),
  };
  EXPECT_EQ(fake.Scripts(), want);
  // Scripts covers the powershell calls alone; an equal count of all calls shows that iisreset was
  // not run.
  EXPECT_EQ(fake.Calls().size(), want.size());

  // The log names a binding as it was listed, with its address, although the script searches for
  // it with a wildcard in that place.
  const std::vector<LogLine> lines = {
      Info("🔍 Validating IIS installation..."),
      Info("✅ IIS installation validated"),
      Info("✅ IIS site 'Default Web Site' found"),
      Info("📦 Importing PFX certificate..."),
      Info("✅ Certificate imported. Thumbprint: ABCDEF0123"),
      Info("🔍 Searching HTTPS bindings for site 'Default Web Site'..."),
      Info("✅ Found 3 HTTPS bindings"),
      Info("🔄 Assigning certificate to binding '*:443:shop.example.com'"),
      Info("✅ Certificate assigned to binding '*:443:shop.example.com'"),
      Info("🔄 Assigning certificate to binding '10.0.0.5:8443:SHOP.example.COM'"),
      Info("✅ Certificate assigned to binding '10.0.0.5:8443:SHOP.example.COM'"),
  };
  EXPECT_EQ(log.Lines(), lines);
}

// Site names, host names, the thumbprint and the PFX path come from outside the
// scripts; none of them may turn into PowerShell code or a wildcard.
TEST(IisInstallerTest, ValuesEnterScriptsAsLiterals) {
  FakeWindows fake;
  LogCapture log;
  const std::string pfx = (fake.dir() / "it's [1].pfx").string();
  // The file has to exist, because the installer checks the path itself before it hands it to the
  // import.
  testing::WriteFile(pfx, "pfx");
  // In a double-quoted PowerShell string the $( ) part would run and the backtick would act as an
  // escape; in single quotes only the apostrophe needs care.
  const std::string site = "Bob's \"$(Remove-Item C:\\)\" `n site";
  // This is not the configured name, and the run still goes on: an answer that is not blank is
  // enough for the site to count as found.
  fake.Answer(2, {"found\n"});
  fake.Answer(3, {"AB'C$D\n"});
  fake.Answer(4, {R"({"bindingInformation": "*:443:sh*p[1]?.test`x\u2019y"})"});

  auto r = Install(Conf(site, "SH*P[1]?.TEST`x\u2019y"), Location(pfx));
  ASSERT_TRUE(r) << r.error().Message();

  // The apostrophe is doubled and the rest stays as it is.
  const std::string siteLiteral = "'Bob''s \"$(Remove-Item C:\\)\" `n site'";
  // The pattern needs two layers. First the host's *, ?, [, ] and backtick each get a backtick in
  // front, so that -like takes them as plain characters; then quotes are doubled for the literal.
  // PowerShell also accepts the curly quote as a single quote, so that one is doubled too. The
  // path is only quoted, and its brackets stay bare.
  const std::vector<std::string> want = {
      kValidateIIS,
      SiteScript(siteLiteral),
      ImportScript("'" + fake.dir().str() + "/it''s [1].pfx'"),
      BindingsScript(siteLiteral),
      AssignScript(siteLiteral, "'*:443:sh`*p`[1`]`?.test``x\u2019\u2019y'", "'AB''C$D'"),
  };
  EXPECT_EQ(fake.Scripts(), want);
}

TEST(IisInstallerTest, BindingSelection) {
  struct Case {
    const char* name;
    std::string hostname;
    std::string json;
    // Counts the bindings listed, not those that match, so it can be 2 where a single one is
    // assigned, and 0 for an empty array.
    int count;                          // the number the count line shows
    std::vector<std::string> assigned;  // binding informations, in order
    std::string error;
    std::string pattern = "";  // the last assignment's -like pattern, where it is checked
  };
  // One binding without a host and one with a.example; which of them is taken depends on the
  // configured host alone.
  const std::string two = R"([{"bindingInformation":"*:443:"},{"bindingInformation":"*:443:a.example"}])";
  // A binding information is read as address, port and host. For [2001:db8::1]:443:portal the
  // bracketed part is the address, which leaves port 443 and host portal. Without brackets,
  // 2001:db8::1:443:portal splits into 2001, db8, an empty piece and more, so the third piece, the
  // host, is empty and portal does not match. Hosts are compared whole, with simple case folding
  // of one character to one character: the Kelvin sign equals k, but the sharp s does not equal
  // ss.
  const Case cases[] = {
      {"host differs only in case",
       "Shop.EXAMPLE.com",
       R"([{"bindingInformation":"*:443:shop.example.com"}])",
       1,
       {"*:443:shop.example.com"},
       ""},
      {"no host configured takes the binding without one", "", two, 2, {"*:443:"}, ""},
      {"host configured skips the binding without one", "a.example", two, 2, {"*:443:a.example"}, ""},
      {"two pieces mean no host", "", R"([{"bindingInformation":"10.0.0.1:443"}])", 1, {"10.0.0.1:443"}, ""},
      {"every binding has a host",
       "",
       R"([{"bindingInformation":"*:443:a"},{"bindingInformation":"*:8443:b"}])",
       2,
       {},
       "HTTPS binding without hostname not found"},
      {"host not among the bindings",
       "c.example",
       two,
       2,
       {},
       "HTTPS binding with hostname 'c.example' not found"},
      {"same host on two ports, in listed order",
       "a.example",
       R"([{"bindingInformation":"*:8443:A.example"},{"bindingInformation":"*:443:"},)"
       R"({"bindingInformation":"*:443:a.example"}])",
       3,
       {"*:8443:A.example", "*:443:a.example"},
       ""},
      // Split at every colon, pieces after the third ignored; an IPv6
      // address in brackets, as IIS writes it, is taken whole.
      {"IPv6 address with a host name",
       "portal",
       R"([{"bindingInformation":"[2001:db8::1]:443:"},{"bindingInformation":"[2001:db8::1]:443:portal"}])",
       2,
       {"[2001:db8::1]:443:portal"},
       "",
       "'*:443:portal'"},
      {"IPv6 address without a host name",
       "",
       R"([{"bindingInformation":"[::1]:8443:portal"},{"bindingInformation":"[::1]:443:"}])",
       2,
       {"[::1]:443:"},
       "",
       "'*:443:'"},
      {"bracketed IPv6 address and port only",
       "",
       R"([{"bindingInformation":"[::1]:443"}])",
       1,
       {"[::1]:443"},
       "",
       "'*:443:'"},
      {"IPv6 address without brackets splits at every colon",
       "portal",
       R"([{"bindingInformation":"2001:db8::1:443:portal"}])",
       1,
       {},
       "HTTPS binding with hostname 'portal' not found"},
      {"pieces after the third are ignored",
       "portal",
       R"([{"bindingInformation":"10.1.1.1:8443:PORTAL:extra"}])",
       1,
       {"10.1.1.1:8443:PORTAL:extra"},
       "",
       "'*:8443:PORTAL'"},
      {"a bracketed address, then pieces after the third",
       "a.example",
       R"([{"bindingInformation":"[::1]:443:a.example:extra"}])",
       1,
       {"[::1]:443:a.example:extra"},
       "",
       "'*:443:a.example'"},
      {"a single object is one binding",
       "a.example",
       R"({"bindingInformation":"*:443:a.example"})",
       1,
       {"*:443:a.example"},
       ""},
      {"keys in any case, other keys ignored",
       "a.example",
       R"([{"BINDINGINFORMATION":"*:443:a.example","Protocol":"https","sslFlags":1,"x":{"y":[1]}}])",
       1,
       {"*:443:a.example"},
       ""},
      {"empty array", "a.example", "[]", 0, {}, "HTTPS binding with hostname 'a.example' not found"},
      {"null", "", "null\r\n", 0, {}, "HTTPS binding without hostname not found"},
      {"Latin-1 letters fold",
       "ÄRZTE.example",
       R"([{"bindingInformation":"*:443:ärzte.example"}])",
       1,
       {"*:443:ärzte.example"},
       ""},
      {"Greek final sigma folds with sigma",
       "ΣΊΣΥΦΟΣ.gr",
       R"([{"bindingInformation":"*:443:σίσυφος.gr"}])",
       1,
       {"*:443:σίσυφος.gr"},
       ""},
      {"Cyrillic folds",
       "ПРИМЕР.рф",
       R"([{"bindingInformation":"*:443:пример.рф"}])",
       1,
       {"*:443:пример.рф"},
       ""},
      {"Kelvin sign folds with k",
       "\u212Aey.example",
       R"([{"bindingInformation":"*:443:key.example"}])",
       1,
       {"*:443:key.example"},
       ""},
      {"no full folding: sharp s is not ss",
       "STRASSE.de",
       R"([{"bindingInformation":"*:443:straße.de"}])",
       1,
       {},
       "HTTPS binding with hostname 'STRASSE.de' not found"},
      {"a prefix is not a match",
       "a.example",
       R"([{"bindingInformation":"*:443:a.example.org"}])",
       1,
       {},
       "HTTPS binding with hostname 'a.example' not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWindows fake;
    LogCapture log;
    const std::string pfx = fake.MakePfx(Pfx::File);
    // Calls 1 to 4 are set to succeed in every row, so what differs is only how the listed
    // bindings are chosen.
    fake.Answer(2, {"Site\n"});
    fake.Answer(3, {"THUMB\n"});
    fake.Answer(4, {c.json});

    auto r = Install(Conf("Site", c.hostname), Location(pfx));

    // Success is compared as an empty message, so one check covers the rows with and without an
    // error.
    EXPECT_EQ(r ? "" : r.error().Message(), c.error);
    std::vector<LogLine> want;
    for (const auto& b : c.assigned) want.push_back(Info("🔄 Assigning certificate to binding '" + b + "'"));
    const auto lines = log.Lines();
    EXPECT_EQ(Assignments(lines), want);
    EXPECT_NE(std::find(lines.begin(), lines.end(), Info(fmt::format("✅ Found {} HTTPS bindings", c.count))),
              lines.end());
    // Four calls come before the first assignment and nothing follows the last one; a row without
    // a match must stop at four.
    EXPECT_EQ(fake.Calls().size(), 4 + c.assigned.size());
    if (!c.error.empty()) {
      const auto errors = Errors(lines);
      ASSERT_FALSE(errors.empty());
      // The returned message is also the last error in the log, there with a cross in front.
      EXPECT_EQ(errors.back(), Err("❌ " + c.error));
    }
    // Only rows where the split of the binding information matters give a pattern; an empty one
    // means that it is not compared.
    if (!c.pattern.empty()) {
      EXPECT_EQ(fake.Scripts().back(), AssignScript("'Site'", c.pattern, "'THUMB'"));
    }
  }
}

TEST(IisInstallerTest, Failures) {
  struct Case {
    const char* name;
    std::string site;
    Pfx pfx;
    // Pairs of call number and answer. A call that is not listed succeeds and prints nothing,
    // which is enough for the module check in call 1 but not for the later queries.
    std::vector<std::pair<int, Answer>> answers;
    std::string error;                    // "{pfx}" stands for the PFX path
    std::vector<std::string> errorLines;  // error-level messages, in order
    // Tells how far the run got: 1 stops after the module check, 2 after the site, 3 after the
    // import, 4 after the listing, and 5 means that one assignment was tried.
    size_t calls;
  };
  const std::string ok3 = "THUMB\n";
  // Neither binding has a host and none is configured, so both match; a failure at the first must
  // leave the second alone and the count at 5 instead of 6.
  const std::string binding = R"([{"bindingInformation":"*:443:"},{"bindingInformation":"*:8443:"}])";
  // Returned error and log line often differ: for a failed import the error carries the program's
  // output and the log the exit status. Whether that output is trimmed depends on the step: the
  // module check and the import pass it on with its line break, the site, binding and assignment
  // steps trim it. The ports of the matching bindings are checked before the first assignment, so
  // localhost ends the run at 4 calls although *:443: comes before it. A directory passes the path
  // check, so that row gets as far as the import.
  const Case cases[] = {
      {"IIS module does not load",
       "S",
       Pfx::File,
       {{1, {"module missing \r\n", 1}}},
       "IIS is not installed: module missing \r\n",
       {"❌ IIS validation failed: exit status 1"},
       1},
      {"IIS failure wins over a missing site",
       "",
       Pfx::File,
       {{1, {"", 1}}},
       "IIS is not installed: ",
       {"❌ IIS validation failed: exit status 1"},
       1},
      {"site missing",
       "",
       Pfx::File,
       {},
       "Missing 'site' in IIS installation config",
       {"❌ Missing 'site' in IIS installation config"},
       1},
      {"site script fails",
       "S",
       Pfx::File,
       {{2, {"  no such cmdlet\r\n", 3}}},
       "Failed validating IIS site 'S': no such cmdlet",
       {"❌ Failed validating IIS site 'S': no such cmdlet"},
       2},
      {"site unknown",
       "S",
       Pfx::File,
       {{2, {" \r\n"}}},
       "IIS site 'S' not found",
       {"❌ IIS site 'S' not found"},
       2},
      {"PFX path empty",
       "S",
       Pfx::Empty,
       {{2, {"S"}}},
       "invalid internal state: PFX file path is empty",
       {"Error validating pfx path: invalid internal state: PFX file path is empty"},
       2},
      {"PFX missing",
       "S",
       Pfx::Missing,
       {{2, {"S"}}},
       "PFX file not found: {pfx}",
       {"Error validating pfx path: PFX file not found: {pfx}"},
       2},
      {"PFX not accessible",
       "S",
       Pfx::Inaccessible,
       {{2, {"S"}}},
       "cannot access PFX file: stat {pfx}: not a directory",
       {"Error validating pfx path: cannot access PFX file: stat {pfx}: not a directory"},
       2},
      {"import fails",
       "S",
       Pfx::Directory,
       {{2, {"S"}}, {3, {"access denied\r\n", 1}}},
       "failed to import PFX: access denied\r\n",
       {"❌ PFX Certificate import failed: exit status 1"},
       3},
      {"import prints no thumbprint",
       "S",
       Pfx::File,
       {{2, {"S"}}, {3, {" \n\t"}}},
       "failed to obtain certificate thumbprint",
       {"❌ Failed to obtain certificate thumbprint"},
       3},
      {"binding query fails",
       "S",
       Pfx::File,
       {{2, {"S"}}, {3, {ok3}}, {4, {"\n denied \n", 2}}},
       "failed to obtain IIS bindings: denied",
       {"❌ Failed obtaining HTTPS bindings: exit status 2"},
       4},
      {"binding query prints nothing",
       "S",
       Pfx::File,
       {{2, {"S"}}, {3, {ok3}}, {4, {"\r\n"}}},
       "no HTTPS bindings found for IIS site 'S'",
       {"❌ No HTTPS bindings found for IIS site: S"},
       4},
      {"not JSON",
       "S",
       Pfx::File,
       {{2, {"S"}}, {3, {ok3}}, {4, {"WARNING: x"}}},
       "Failed to parse IIS bindings JSON",
       {"❌ Failed to parse IIS bindings JSON"},
       4},
      {"a number where text belongs",
       "S",
       Pfx::File,
       {{2, {"S"}}, {3, {ok3}}, {4, {R"({"bindingInformation":443})"}}},
       "Failed to parse IIS bindings JSON",
       {"❌ Failed to parse IIS bindings JSON"},
       4},
      {"text after the JSON",
       "S",
       Pfx::File,
       {{2, {"S"}}, {3, {ok3}}, {4, {binding + "\nDone"}}},
       "Failed to parse IIS bindings JSON",
       {"❌ Failed to parse IIS bindings JSON"},
       4},
      {"a JSON text is no binding",
       "S",
       Pfx::File,
       {{2, {"S"}}, {3, {ok3}}, {4, {R"("*:443:")"}}},
       "Failed to parse IIS bindings JSON",
       {"❌ Failed to parse IIS bindings JSON"},
       4},
      {"first assignment fails, the next is not tried",
       "S",
       Pfx::File,
       {{2, {"S"}}, {3, {ok3}}, {4, {binding}}, {5, {"\tHTTPS binding not found\r\n", 1}}},
       "failed updating IIS SSL binding: HTTPS binding not found",
       {"❌ Failed assigning certificate to binding '*:443:': exit status 1",
        "❌ Failed updating IIS bindings: failed updating IIS SSL binding: HTTPS binding not found"},
       5},
      {"a binding without a port stops before any assignment",
       "S",
       Pfx::File,
       {{2, {"S"}},
        {3, {ok3}},
        {4, {R"([{"bindingInformation":"*:443:"},{"bindingInformation":"localhost"}])"}}},
       "IIS binding 'localhost' has no port",
       {"❌ IIS binding 'localhost' has no port"},
       4},
      {"an empty binding information has no port either",
       "S",
       Pfx::File,
       {{2, {"S"}}, {3, {ok3}}, {4, {R"({"protocol":"https"})"}}},
       "IIS binding '' has no port",
       {"❌ IIS binding '' has no port"},
       4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWindows fake;
    LogCapture log;
    const std::string pfx = fake.MakePfx(c.pfx);
    for (const auto& [n, answer] : c.answers) fake.Answer(n, answer);
    // The PFX path lies in a directory made for the row, so the tables can only hold a placeholder
    // for it.
    auto fill = [&](const std::string& s) { return testing::ReplaceAll(s, "{pfx}", pfx); };
    std::vector<LogLine> wantLines;
    for (const auto& text : c.errorLines) wantLines.push_back(Err(fill(text)));

    // No host is configured in this table, so the bindings without one are those that match.
    auto r = Install(Conf(c.site, ""), Location(pfx));

    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), fill(c.error));
    // Errors are compared as a complete list, so a failure that is logged twice, or logged again
    // by a calling step, is caught.
    EXPECT_EQ(Errors(log.Lines()), wantLines);
    EXPECT_EQ(fake.Calls().size(), c.calls);
  }
}

TEST(IisInstallerTest, StepOutOfTimeLogsTheTimeOut) {
  FakeWindows fake;
  LogCapture log;
  const std::string pfx = fake.MakePfx(Pfx::File);
  fake.Answer(2, {"Site\n"});
  fake.Answer(3, {"THUMB\n"});
  // Prints an empty list at once and then sleeps for 30 seconds, far past the limit of 500 ms
  // given below.
  fake.Answer(4, {"[]", 0, 30});

  auto r = Install(Conf("Site", ""), Location(pfx), testing::ShortLimit(std::chrono::milliseconds(500), 4));

  ASSERT_FALSE(r);
  // Nothing follows the colon although the fake had already printed [] before it slept: the output
  // of a call that ran out of time does not reach the message.
  EXPECT_EQ(r.error().Message(), "failed to obtain IIS bindings: ");
  // The reason is found in the log alone: the limit, then the full command line with the script
  // that was running. That tells a slow call from one that failed by itself, which is logged with
  // an exit status.
  EXPECT_EQ(
      Errors(log.Lines()),
      std::vector<LogLine>{Err("❌ Failed obtaining HTTPS bindings: Command timed out after 500ms: powershell "
                               "-Command " +
                               BindingsScript("'Site'"))});
}

}  // namespace
}  // namespace quendril::installers::iis
