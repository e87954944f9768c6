/*
 * Runs the Exchange installer against a fake Windows and compares the commands it starts, the
 * lines it logs and the error it returns. Answers are keyed by the number of the call: 1 is the
 * registry query, 2 the import, 3 the enabling of services, 4 the IIS bindings and 5 iisreset. The
 * thumbprint printed by call 2 goes into the scripts of calls 3 and 4, so an answer for call 2 is
 * needed to get past it. The script builders repeat the expected PowerShell text character for
 * character, white space included. The fake, the log capture and the answers are set up before
 * Install runs.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/installers/windowsexchange/installer.hpp"
#include "tests/installers/support.hpp"
#include "tests/support/support.hpp"

namespace quendril::installers::windowsexchange {
namespace {

using testing::Answer;
using testing::Call;
using testing::Err;
using testing::Errors;
using testing::FakeWindows;
using testing::Info;
using testing::LogCapture;
using testing::LogLine;
using testing::Pfx;

// The whole text of call 1. The same expression stands inside kPreamble, spelled out again, so a
// change of registry path has to be made in both.
const std::string kRegistryQuery =
    "(Get-ItemProperty 'HKLM:\\SOFTWARE\\Microsoft\\ExchangeServer\\v15\\Setup').MsiInstallPath";

// Import and enabling each start a new powershell process, which keeps no session from the one
// before, so both scripts begin by loading the Exchange shell and connecting. The indentation is
// spaces here and tabs in the scripts around it, and both are part of the comparison.
const std::string kPreamble =
    "\n"
    "        $exscripts = (Get-ItemProperty "
    "'HKLM:\\SOFTWARE\\Microsoft\\ExchangeServer\\v15\\Setup').MsiInstallPath\n"
    "        . \"$exscripts\\bin\\RemoteExchange.ps1\" \n"
    "        Connect-ExchangeServer -Auto \n"
    "    ";

// Takes the path already quoted as a PowerShell literal. -LiteralPath keeps brackets in a path
// from being read as wildcards, and writing the thumbprint last is what lets the installer take
// the last line of output, whatever the connecting shell printed before.
std::string ImportScript(const std::string& pathLiteral) {
  return "\n\t\t" + kPreamble +
         "\n"
         "\n"
         "\t\t$cert = Import-ExchangeCertificate -FileData ([Byte[]](Get-Content -LiteralPath " +
         pathLiteral +
         " -Encoding Byte -ReadCount 0))\n"
         "\t\tWrite-Output $cert.Thumbprint";
}

// -Force answers the question Exchange would otherwise ask, which nobody is there to confirm. The
// line break and two tabs after it belong to the expected text.
std::string EnableScript(const std::string& thumbprintLiteral) {
  return "\n\t\t" + kPreamble +
         "\n"
         "\n"
         "\t\tEnable-ExchangeCertificate -Thumbprint " +
         thumbprintLiteral +
         " -Services IIS,SMTP,POP,IMAP -Force\n"
         "\t\t";
}

// Needs only the WebAdministration module, hence no preamble. Each binding is removed before it is
// made, because New-Item fails on one that exists; SilentlyContinue covers the opposite case, a
// binding that was not there to remove.
std::string BindingsScript(const std::string& certLiteral) {
  return "\n"
         "\t\tImport-Module WebAdministration\n"
         "\n"
         "\t\tRemove-Item IIS:\\SslBindings\\0.0.0.0!443 -Force -ErrorAction SilentlyContinue\n"
         "\t\tGet-Item " +
         certLiteral +
         " | New-Item IIS:\\SslBindings\\0.0.0.0!443\n"
         "\n"
         "\t\tRemove-Item IIS:\\SslBindings\\127.0.0.1!443 -Force -ErrorAction SilentlyContinue\n"
         "\t\tGet-Item " +
         certLiteral +
         " | New-Item IIS:\\SslBindings\\127.0.0.1!443\n"
         "\n"
         "\t\tRemove-Item IIS:\\SslBindings\\0.0.0.0!444 -Force -ErrorAction SilentlyContinue\n"
         "\t\tGet-Item " +
         certLiteral +
         " | New-Item IIS:\\SslBindings\\0.0.0.0!444\n"
         "\t\t";
}

store::StoreLocation Location(const std::string& pfx) {
  store::StoreLocation loc;
  loc.PFXFile = pfx;
  loc.CertFile = "/nonexistent/cert.pem";  // read by other installers, never by this one
  return loc;
}

TEST(ExchangeInstallerTest, CompleteRun) {
  FakeWindows fake;
  LogCapture log;
  // The quote in the file name tests the quoting: cert's.pfx has to reach the import script as
  // cert''s.pfx within single quotes, while the log shows the path unchanged.
  const std::string pfx = (fake.dir() / "cert's.pfx").string();
  testing::WriteFile(pfx, "pfx");
  fake.Answer(1, {"C:\\Program Files\\Microsoft\\Exchange Server\\V15\\\r\n"});
  // Connecting the shell talks first; the thumbprint is the last line.
  fake.Answer(2, {"WARNING: Connecting to ex01.corp.example\r\nConnected.\r\n  9F8E7D6C5B4A\r\n\r\n"});
  // Calls 3 and 5 get no answer of their own, and the run still has to succeed, so silence from
  // those steps is no failure.
  fake.Answer(4, {"IP address : 0.0.0.0\r\n"});
  // Settings of any kind are ignored.
  const config::Installation conf{"ex-1", "windows_exchange", {{"site", "x"}, {"hostname", "y"}}};

  auto r = Install(conf, Location(pfx));
  ASSERT_TRUE(r) << r.error().Message();

  // The order matters: the certificate must be in the machine store before services or bindings
  // can refer to it, and IIS restarts once both are changed. The last call is a program of its own
  // without arguments, not a PowerShell script.
  const std::vector<Call> want = {
      {"powershell", {"-Command", kRegistryQuery}},
      {"powershell", {"-Command", ImportScript("'" + fake.dir().str() + "/cert''s.pfx'")}},
      {"powershell", {"-Command", EnableScript("'9F8E7D6C5B4A'")}},
      {"powershell", {"-Command", BindingsScript("'cert:\\LocalMachine\\My\\9F8E7D6C5B4A'")}},
      {"iisreset", {}},
  };
  const auto calls = fake.Calls();
  // Stops the test on a wrong count, since the loop below would otherwise index past the end of a
  // shorter list.
  ASSERT_EQ(calls.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(calls[i].program, want[i].program) << i;
    EXPECT_EQ(calls[i].args, want[i].args) << i;
  }

  const std::vector<LogLine> lines = {
      Info("Starting Windows Exchange certificate installation"),
      Info("Microsoft Exchange installation validated successfully"),
      Info("Validating PFX file..."),
      Info("PFX file validated successfully. Path: " + pfx),
      Info("Importing Exchange certificate..."),
      Info("Certificate imported successfully. Thumbprint: 9F8E7D6C5B4A"),
      Info("Enabling Exchange services for certificate '9F8E7D6C5B4A'..."),
      Info("Exchange services enabled successfully"),
      Info("Updating IIS bindings for certificate '9F8E7D6C5B4A'..."),
      Info("IIS bindings updated successfully"),
      Info("Restarting IIS..."),
      Info("Windows Exchange certificate installation completed successfully"),
  };
  EXPECT_EQ(log.Lines(), lines);
}

// Blank lines at the end and white space around the last line are dropped: from "one", "two" and a
// tab, AB12 and a space, only AB12 remains. The value is then quoted as data, so the dollar sign
// in AB'12$x stays a plain character.
TEST(ExchangeInstallerTest, ThumbprintIsTheLastLineAsAValue) {
  struct Case {
    std::string output;
    std::string thumbprint;
  };
  const Case cases[] = {
      {"AB12\r\n", "AB12"},
      {"one\ntwo\r\n\tAB12 \r\n", "AB12"},
      {"AB'12$x", "AB''12$x"},  // single-quoted: no expansion, quote doubled
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    FakeWindows fake;
    LogCapture log;
    const std::string pfx = fake.MakePfx(Pfx::File);
    fake.Answer(1, {"C:\\Exchange\n"});
    fake.Answer(2, {c.output});
    ASSERT_TRUE(Install({}, Location(pfx)));
    const auto scripts = fake.Scripts();
    // Four scripts for five calls, as iisreset is not run through PowerShell. Index 2 is therefore
    // the third call, the enabling of services.
    ASSERT_EQ(scripts.size(), 4u);
    EXPECT_EQ(scripts[2], EnableScript("'" + c.thumbprint + "'"));
  }
}

// Each case fails at one step and checks three things: the returned error, the single error line
// in the log, which puts the step's own prefix before that same error, and the number of calls
// made up to then.
TEST(ExchangeInstallerTest, Failures) {
  struct Case {
    const char* name;
    Pfx pfx;
    // Pairs of call number, counted from 1, and answer. In an answer the second value is the exit
    // status, where nonzero means failure.
    std::vector<std::pair<int, Answer>> answers;
    std::string error;  // "{pfx}" stands for the PFX path
    std::string logged;
    size_t calls;
  };
  const Answer path{"C:\\Exchange\r\n"};
  const Answer thumb{"AB12\r\n"};
  // The registry step reports its output untouched, white space included, whereas the later steps
  // trim both ends and keep inner line breaks. The PFX cases end with one call because the file is
  // checked after the registry query and before the import.
  const Case cases[] = {
      {"registry query fails",
       Pfx::File,
       {{1, {"  not found \r\n", 1}}},
       "exchange is not installed:   not found \r\n",
       "Exchange validation failed: exchange is not installed:   not found \r\n",
       1},
      {"registry query prints white space",
       Pfx::File,
       {{1, {" \r\n\t"}}},
       "exchange installation path not found",
       "Exchange validation failed: exchange installation path not found",
       1},
      {"PFX path empty",
       Pfx::Empty,
       {{1, path}},
       "invalid internal state: PFX file path is empty",
       "PFX validation failed: invalid internal state: PFX file path is empty",
       1},
      {"PFX missing",
       Pfx::Missing,
       {{1, path}},
       "PFX file not found: {pfx}",
       "PFX validation failed: PFX file not found: {pfx}",
       1},
      {"PFX not accessible",
       Pfx::Inaccessible,
       {{1, path}},
       "cannot access PFX file: stat {pfx}: not a directory",
       "PFX validation failed: cannot access PFX file: stat {pfx}: not a directory",
       1},
      {"import fails",
       Pfx::File,
       {{1, path}, {2, {"\r\nbad password\r\n", 1}}},
       "failed importing Exchange certificate: bad password",
       "Certificate import failed: failed importing Exchange certificate: bad password",
       2},
      {"import prints no thumbprint",
       Pfx::File,
       {{1, path}, {2, {"\r\n \r\n"}}},
       "failed to obtain certificate thumbprint",
       "Certificate import failed: failed to obtain certificate thumbprint",
       2},
      {"enable fails",
       Pfx::File,
       {{1, path}, {2, thumb}, {3, {" denied\n", 1}}},
       "failed enabling Exchange certificate: denied",
       "Failed to enable Exchange services: failed enabling Exchange certificate: denied",
       3},
      {"bindings fail",
       Pfx::File,
       {{1, path}, {2, thumb}, {4, {"in use\n", 1}}},
       "failed updating Exchange IIS bindings: in use",
       "Failed to update IIS bindings: failed updating Exchange IIS bindings: in use",
       4},
      {"iisreset fails after everything else took effect",
       Pfx::File,
       {{1, path}, {2, thumb}, {5, {"\r\nRestart attempt failed.\r\nAccess denied\r\n", 5}}},
       "failed to restart IIS: Restart attempt failed.\r\nAccess denied",
       "IIS restart failed: failed to restart IIS: Restart attempt failed.\r\nAccess denied",
       5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWindows fake;
    LogCapture log;
    const std::string pfx = fake.MakePfx(c.pfx);
    for (const auto& [n, answer] : c.answers) fake.Answer(n, answer);
    // The PFX path is known only once MakePfx has run, so the table holds a placeholder that is
    // filled in here for both expected texts.
    auto fill = [&](const std::string& s) { return testing::ReplaceAll(s, "{pfx}", pfx); };

    auto r = Install({}, Location(pfx));

    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), fill(c.error));
    EXPECT_EQ(Errors(log.Lines()), std::vector<LogLine>{Err(fill(c.logged))});
    // Shows that nothing runs after the failed step, neither a later step nor a command to undo
    // earlier ones.
    EXPECT_EQ(fake.Calls().size(), c.calls);
  }
}

// A step that runs out of time fails even though its answer carries exit status 0. The error ends
// right after the prefix and its space: "partial output" is not passed on.
TEST(ExchangeInstallerTest, StepOutOfTimeReturnsItsPrefixAndNoOutput) {
  FakeWindows fake;
  LogCapture log;
  const std::string pfx = fake.MakePfx(Pfx::File);
  fake.Answer(1, {"C:\\Exchange\n"});
  fake.Answer(2, {"AB12\n"});
  fake.Answer(3, {"partial output\n", 0, 30});

  auto r = Install({}, Location(pfx), testing::ShortLimit(std::chrono::milliseconds(500), 3));

  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed enabling Exchange certificate: ");
  EXPECT_EQ(Errors(log.Lines()),
            std::vector<LogLine>{
                Err("Failed to enable Exchange services: failed enabling Exchange certificate: ")});
  // The bindings and iisreset are not reached after the timeout.
  EXPECT_EQ(fake.Calls().size(), 3u);
}

}  // namespace
}  // namespace quendril::installers::windowsexchange
