/*
 * Puts a PFX bundle into service on an Exchange host by running a chain of PowerShell scripts and
 * then iisreset. Install looks for Exchange and for the bundle before anything is changed, then
 * imports, enables, rebinds and restarts, in that order. The thumbprint printed by the import ties
 * the steps together: enabling and rebinding find the certificate by it. The steps that change the
 * host pass their results through outcome, and the first failure is logged and ends the run, with
 * what earlier steps did left in place.
 */
#include "app/installers/windowsexchange/installer.hpp"

#include <string>
#include <string_view>

#include "app/installers/windows/windows.hpp"
#include "app/log/log.hpp"

namespace quendril::installers::windowsexchange {
namespace {

using windows::Literal;
using windows::RunScript;
using windows::TrimSpace;

// Loads the Exchange management shell into the running script and connects to
// a server of Exchange's own choosing.
constexpr const char* kShellPreamble =
    "\n"
    "        $exscripts = (Get-ItemProperty "
    "'HKLM:\\SOFTWARE\\Microsoft\\ExchangeServer\\v15\\Setup').MsiInstallPath\n"
    "        . \"$exscripts\\bin\\RemoteExchange.ps1\" \n"
    "        Connect-ExchangeServer -Auto \n"
    "    ";

// Exchange counts as installed only when the registry query succeeds and prints a path; a query
// that succeeds with blank output fails too.
Result<void> validateExchange(const console::Runner& run) {
  auto r = RunScript(
      run, "(Get-ItemProperty 'HKLM:\\SOFTWARE\\Microsoft\\ExchangeServer\\v15\\Setup').MsiInstallPath");
  if (r.error) return Fail(Errorf("exchange is not installed: {}", r.output));
  if (TrimSpace(r.output).empty()) return Fail(Error("exchange installation path not found"));
  return {};
}

// A script that first opens the Exchange management shell.
std::string withShell(const std::string& statements) {
  // A separate powershell is started for each script, so nothing loaded by one is there for the
  // next and the preamble has to be repeated.
  return fmt::format("\n\t\t{}\n\n{}", kShellPreamble, statements);
}

// A step's output trimmed; a failed step fails with `what` and that output,
// which is empty after a time-out.
Result<std::string> outcome(const console::CommandResult& r, std::string_view what) {
  std::string output = TrimSpace(r.output);
  if (r.error) return Fail(Errorf("{}: {}", what, output));
  return output;
}

Result<std::string> importExchangeCertificate(const console::Runner& run, const std::string& pfxPath) {
  // -LiteralPath: the path is a file name, never a wildcard pattern.
  const std::string script = withShell(fmt::format(
      "\t\t$cert = Import-ExchangeCertificate -FileData ([Byte[]](Get-Content -LiteralPath {} -Encoding Byte "
      "-ReadCount 0))\n"
      "\t\tWrite-Output $cert.Thumbprint",
      Literal(pfxPath)));
  auto output = outcome(RunScript(run, script), "failed importing Exchange certificate");
  if (!output) return Fail(output.error());
  // Connecting the shell may print lines of its own; the thumbprint comes last.
  const size_t lastBreak = output->rfind('\n');
  // `output` is already trimmed, so the text after the last break is blank only when there was no
  // output at all. A banner line followed by AB12 gives AB12.
  std::string thumbprint =
      TrimSpace(lastBreak == std::string::npos ? *output : output->substr(lastBreak + 1));
  if (thumbprint.empty()) return Fail(Error("failed to obtain certificate thumbprint"));
  return thumbprint;
}

// The thumbprint goes in as a quoted literal, and -Force keeps the cmdlet from asking for a
// confirmation that nobody would answer.
Result<void> enableExchangeCertificate(const console::Runner& run, const std::string& thumbprint) {
  const std::string script = withShell(
      fmt::format("\t\tEnable-ExchangeCertificate -Thumbprint {} -Services IIS,SMTP,POP,IMAP -Force\n"
                  "\t\t",
                  Literal(thumbprint)));
  if (auto r = outcome(RunScript(run, script), "failed enabling Exchange certificate"); !r)
    return Fail(r.error());
  return {};
}

Result<void> updateBindings(const console::Runner& run, const std::string& thumbprint) {
  // Names the certificate in the machine's personal store by thumbprint; for AB12 it is
  // 'cert:\LocalMachine\My\AB12', quotes included.
  const std::string certificate = Literal("cert:\\LocalMachine\\My\\" + thumbprint);
  // Uses IIS cmdlets alone, so the Exchange shell is not loaded here.
  std::string script = "\n\t\tImport-Module WebAdministration\n";
  // Each endpoint is an address and a port joined by an exclamation mark, as the IIS drive names
  // its bindings. The old binding is removed first to free that name for New-Item, and
  // SilentlyContinue lets an endpoint without one pass.
  for (const char* endpoint : {"0.0.0.0!443", "127.0.0.1!443", "0.0.0.0!444"}) {
    script += fmt::format(
        "\n"
        "\t\tRemove-Item IIS:\\SslBindings\\{0} -Force -ErrorAction SilentlyContinue\n"
        "\t\tGet-Item {1} | New-Item IIS:\\SslBindings\\{0}\n",
        endpoint, certificate);
  }
  script += "\t\t";
  if (auto r = outcome(RunScript(run, script), "failed updating Exchange IIS bindings"); !r) {
    return Fail(r.error());
  }
  return {};
}

Result<void> iisReset(const console::Runner& run) {
  if (auto r = outcome(run("iisreset", {}, console::Output::Parsed), "failed to restart IIS"); !r)
    return Fail(r.error());
  return {};
}

}  // namespace

Result<void> Install(const config::Installation&, const store::StoreLocation& storeLocation,
                     const Host& host) {
  const console::Runner& run = host.run;
  log::Info("Starting Windows Exchange certificate installation");
  if (auto r = validateExchange(run); !r) {
    log::Error("Exchange validation failed: {}", r.error().Message());
    return r;
  }
  log::Info("Microsoft Exchange installation validated successfully");
  log::Info("Validating PFX file...");
  auto pfxPath = windows::ValidatePFX(storeLocation.PFXFile);
  if (!pfxPath) {
    log::Error("PFX validation failed: {}", pfxPath.error().Message());
    return Fail(pfxPath.error());
  }
  log::Info("PFX file validated successfully. Path: {}", *pfxPath);
  log::Info("Importing Exchange certificate...");
  // From here on the host is changed; the checks above only read.
  auto thumbprint = importExchangeCertificate(run, *pfxPath);
  if (!thumbprint) {
    log::Error("Certificate import failed: {}", thumbprint.error().Message());
    return Fail(thumbprint.error());
  }
  log::Info("Certificate imported successfully. Thumbprint: {}", *thumbprint);
  log::Info("Enabling Exchange services for certificate '{}'...", *thumbprint);
  if (auto r = enableExchangeCertificate(run, *thumbprint); !r) {
    log::Error("Failed to enable Exchange services: {}", r.error().Message());
    return r;
  }
  log::Info("Exchange services enabled successfully");
  log::Info("Updating IIS bindings for certificate '{}'...", *thumbprint);
  if (auto r = updateBindings(run, *thumbprint); !r) {
    log::Error("Failed to update IIS bindings: {}", r.error().Message());
    return r;
  }
  log::Info("IIS bindings updated successfully");
  log::Info("Restarting IIS...");
  // Comes last so that IIS starts again with the new bindings already in place.
  if (auto r = iisReset(run); !r) {
    log::Error("IIS restart failed: {}", r.error().Message());
    return r;
  }
  log::Info("Windows Exchange certificate installation completed successfully");
  return {};
}

}  // namespace quendril::installers::windowsexchange
