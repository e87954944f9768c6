/*
 * Assigns a PFX certificate to the HTTPS bindings of an IIS site through a chain of PowerShell
 * scripts, each a separate run. The module, the site and the PFX path are checked first. The
 * import then yields a thumbprint, the site's bindings are listed as JSON, and those whose host
 * name fits the configured one are given that thumbprint. The first step that fails ends the
 * chain. No state is kept between the scripts: the thumbprint and the binding texts are handed
 * from one to the next as strings.
 */
#include "app/installers/iis/installer.hpp"

#include <optional>
#include <vector>

#include "app/installers/settings.hpp"
#include "app/installers/windows/windows.hpp"
#include "app/json/json.hpp"
#include "app/log/log.hpp"
#include "app/utils/utf8/utf8.hpp"

namespace quendril::installers::iis {
namespace {

using windows::Literal;
using windows::RunScript;
using windows::TrimSpace;

struct BindingParts {
  std::string address;
  std::string port;
  std::string host;
  bool hasPort = false;  // false when no colon follows the address
};

// Maps a code point to one representative of its simple case-folding orbit,
// so that two code points fold together exactly when they map alike. Covers
// ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic; other code points stand
// for themselves.
char32_t FoldKey(char32_t r) {
  // For ranges where capital and small letters alternate. upperEven says which parity the capitals
  // have; a capital moves up by one and a small letter stays. With true, 0x0100 and 0x0101 both
  // give 0x0101; with false, 0x0139 gives 0x013A. Outside the range there is no answer, so the
  // next range can be tried.
  auto pairOf = [r](char32_t lo, char32_t hi, bool upperEven) -> std::optional<char32_t> {
    if (r < lo || r > hi) return std::nullopt;
    return (r % 2 == 0) == upperEven ? r + 1 : r;
  };
  if (r < 0x80) return r >= 'A' && r <= 'Z' ? r + 32 : r;
  // Single code points that fit none of the regular distances below. Each is sent to the value its
  // partners also end at: final sigma 0x03C2 gives 0x03C3, capital sigma 0x03A3 gets there by
  // adding 32, and 0x03C3 stands for itself.
  switch (r) {
    case 0x00B5:
      return 0x03BC;  // micro sign, Greek mu
    case 0x0178:
      return 0x00FF;
    case 0x017F:
      return 's';  // long s
    case 0x1E9E:
      return 0x00DF;
    case 0x212A:
      return 'k';  // Kelvin sign
    case 0x212B:
      return 0x00E5;  // Angstrom sign
    case 0x2126:
      return 0x03C9;  // Ohm sign
    case 0x0386:
      return 0x03AC;
    case 0x038C:
      return 0x03CC;
    case 0x03C2:
      return 0x03C3;  // final sigma
    case 0x0345:
    case 0x1FBE:
      return 0x03B9;
    case 0x03D0:
      return 0x03B2;
    case 0x03D1:
    case 0x03F4:
      return 0x03B8;
    case 0x03D5:
      return 0x03C6;
    case 0x03D6:
      return 0x03C0;
    case 0x03F0:
      return 0x03BA;
    case 0x03F1:
      return 0x03C1;
    case 0x03F5:
      return 0x03B5;
    case 0x04C0:
      return 0x04CF;
    default:
      break;
  }
  // 0x00D7 is the multiplication sign; adding 32 would make it equal to the division sign 0x00F7.
  // The blocks that follow work the same way with their own distances: 0x0388 + 37 is 0x03AD, and
  // 0x0401 + 80 is 0x0451.
  if (r >= 0x00C0 && r <= 0x00DE && r != 0x00D7) return r + 32;
  if (r >= 0x0388 && r <= 0x038A) return r + 37;
  if (r >= 0x038E && r <= 0x038F) return r + 63;
  if (r >= 0x0391 && r <= 0x03AB && r != 0x03A2) return r + 32;
  if (r >= 0x0400 && r <= 0x040F) return r + 80;
  if (r >= 0x0410 && r <= 0x042F) return r + 32;
  // The ranges do not overlap, so at most one of them answers. 0x0130 and 0x0131, the dotted
  // capital and the dotless small i, lie between the first two and so stay distinct from the plain
  // i.
  for (auto folded :
       {pairOf(0x0100, 0x012F, true), pairOf(0x0132, 0x0137, true), pairOf(0x0139, 0x0148, false),
        pairOf(0x014A, 0x0177, true), pairOf(0x0179, 0x017E, false), pairOf(0x03D8, 0x03EF, true),
        pairOf(0x0460, 0x0481, true), pairOf(0x048A, 0x04BF, true), pairOf(0x04C1, 0x04CE, false),
        pairOf(0x04D0, 0x052F, true)}) {
    if (folded) return *folded;
  }
  return r;
}

// Equal under simple case folding. Bytes that are not UTF-8 match only themselves.
bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    const auto ra = utf8::Decode(a);
    const auto rb = utf8::Decode(b);
    if (ra.value == utf8::kInvalid || rb.value == utf8::kInvalid) {
      if (a[0] != b[0]) return false;
    } else if (FoldKey(ra.value) != FoldKey(rb.value)) {
      return false;
    }
    // Each side moves on by its own width, since letters that fold together can differ in length:
    // the Kelvin sign takes three bytes in UTF-8, "k" one.
    a.remove_prefix(ra.width);
    b.remove_prefix(rb.width);
  }
  // Both must end together, or "example.co" would match "example.com".
  return a.empty() && b.empty();
}

// Loading the module is the whole test. With -ErrorAction Stop a missing module ends the script
// with an error, instead of printing one and going on. The log gets the runner's message, the
// caller what PowerShell printed.
Result<void> validateIIS(const console::Runner& run) {
  log::Info("🔍 Validating IIS installation...");
  auto r = RunScript(run, "Import-Module WebAdministration -ErrorAction Stop");
  if (r.error) {
    log::Error("❌ IIS validation failed: {}", r.error->Message());
    return Fail(Errorf("IIS is not installed: {}", r.output));
  }
  log::Info("✅ IIS installation validated");
  return {};
}

// Asks for the site's name and judges by what is printed, so a script that succeeds without
// printing anything still counts as a site not found.
Result<void> validateSite(const console::Runner& run, const std::string& siteName) {
  const std::string script = fmt::format(
      "\n"
      "\t\t\tImport-Module WebAdministration -ErrorAction Stop\n"
      "\t\t\t(Get-Website -Name {}).Name\n"
      "\t\t",
      Literal(siteName));
  auto r = RunScript(run, script);
  const std::string output = TrimSpace(r.output);
  if (r.error) {
    log::Error("❌ Failed validating IIS site '{}': {}", siteName, output);
    return Fail(Errorf("Failed validating IIS site '{}': {}", siteName, output));
  }
  if (output.empty()) {
    log::Error("❌ IIS site '{}' not found", siteName);
    return Fail(Errorf("IIS site '{}' not found", siteName));
  }
  log::Info("✅ IIS site '{}' found", siteName);
  return {};
}

// Imports into the LocalMachine "My" store, the one updateBinding names when it assigns the
// certificate; the two must stay the same. The thumbprint the script prints is all that later
// steps know of the certificate.
Result<std::string> importPFX(const console::Runner& run, const std::string& pfxPath) {
  log::Info("📦 Importing PFX certificate...");
  const std::string script = fmt::format(
      "$cert = Import-PfxCertificate -FilePath {} -CertStoreLocation Cert:\\LocalMachine\\My; "
      "Write-Output $cert.Thumbprint",
      Literal(pfxPath));
  auto r = RunScript(run, script);
  if (r.error) {
    log::Error("❌ PFX Certificate import failed: {}", r.error->Message());
    return Fail(Errorf("failed to import PFX: {}", r.output));
  }
  std::string thumbprint = TrimSpace(r.output);
  // A script can end without an error and still print no thumbprint. Stopping here keeps an empty
  // one from reaching the bindings.
  if (thumbprint.empty()) {
    log::Error("❌ Failed to obtain certificate thumbprint");
    return Fail(Error("failed to obtain certificate thumbprint"));
  }
  log::Info("✅ Certificate imported. Thumbprint: {}", thumbprint);
  return thumbprint;
}

// PowerShell prints a lone binding as an object and several as an array.
std::optional<std::vector<Binding>> decodeBindings(const std::string& text) {
  auto value = json::ParseWhole(text);
  // No value means text that could not be read, which the caller reports apart from a site without
  // bindings.
  if (!value) return std::nullopt;
  if (auto list = json::Decode<std::vector<Binding>>(*value)) return std::move(*list);
  if (auto one = json::Decode<Binding>(*value)) return std::vector<Binding>{std::move(*one)};
  return std::nullopt;
}

Result<std::vector<Binding>> getBindings(const console::Runner& run, const std::string& site) {
  log::Info("🔍 Searching HTTPS bindings for site '{}'...", site);
  const std::string script = fmt::format(
      "\n"
      "\t\tImport-Module WebAdministration -ErrorAction Stop\n"
      "\t\tGet-WebBinding -Name {} -Protocol https | ConvertTo-Json\n"
      "\t",
      Literal(site));
  auto r = RunScript(run, script);
  if (r.error) {
    log::Error("❌ Failed obtaining HTTPS bindings: {}", r.error->Message());
    return Fail(Errorf("failed to obtain IIS bindings: {}", TrimSpace(r.output)));
  }
  // ConvertTo-Json prints nothing when no binding is piped to it. This is tested before the
  // parsing, so that a site without HTTPS bindings is told as such and not as unreadable JSON.
  if (TrimSpace(r.output).empty()) {
    log::Error("❌ No HTTPS bindings found for IIS site: {}", site);
    return Fail(Errorf("no HTTPS bindings found for IIS site '{}'", site));
  }
  auto bindings = decodeBindings(r.output);
  if (!bindings) {
    log::Error("❌ Failed to parse IIS bindings JSON");
    return Fail(Error("Failed to parse IIS bindings JSON"));
  }
  log::Info("✅ Found {} HTTPS bindings", bindings->size());
  return std::move(*bindings);
}

// address:port:host, split at every colon, pieces after the third ignored.
// IIS writes an IPv6 address in brackets ("[2001:db8::1]:443:host"): such an
// address is taken whole, and what follows it is split as usual.
BindingParts getBindingParts(const Binding& binding) {
  std::string_view rest = binding.BindingInformation;
  BindingParts parts;
  // Without this the colons inside the brackets would be taken for separators. After
  // "[2001:db8::1]" is cut off, ":443:host" remains, whose first piece is empty, so appending it
  // below leaves the address as it is.
  if (rest.starts_with('[')) {
    if (size_t close = rest.find(']'); close != std::string_view::npos) {
      parts.address = rest.substr(0, close + 1);
      rest.remove_prefix(close + 1);
    }
  }
  std::string_view pieces[3];
  size_t count = 0;
  // count goes on past the three pieces kept. "*:443:" gives three pieces, the last one empty; "*"
  // gives one, so hasPort stays false and the port and host are empty.
  for (;;) {
    const size_t colon = rest.find(':');
    if (count < 3) pieces[count] = rest.substr(0, colon);
    ++count;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  parts.address += pieces[0];
  parts.hasPort = count >= 2;
  parts.port = pieces[1];
  parts.host = pieces[2];
  return parts;
}

// The listing carries only text, while AddSslCertificate is a method of the live binding object,
// so the script looks the binding up again.
Result<void> updateBinding(const console::Runner& run, const Binding& binding, const std::string& thumbprint,
                           const std::string& site) {
  log::Info("🔄 Assigning certificate to binding '{}'", binding.BindingInformation);
  const BindingParts parts = getBindingParts(binding);
  // The binding is found by port and host name; the pattern must match those
  // literally, whatever characters they hold.
  const std::string pattern =
      "*:" + windows::EscapeWildcards(parts.port) + ":" + windows::EscapeWildcards(parts.host);
  const std::string script = fmt::format(
      "\n"
      "\t\tImport-Module WebAdministration -ErrorAction Stop\n"
      "\n"
      "\t\t$binding = Get-WebBinding -Name {} -Protocol https |\n"
      "\t\t\tWhere-Object {{\n"
      "\t\t\t\t$_.bindingInformation -like {}\n"
      "\t\t\t}}\n"
      "\n"
      "\t\tif ($null -eq $binding) {{\n"
      "\t\t\tthrow \"HTTPS binding not found\"\n"
      "\t\t}}\n"
      "\n"
      "\t\t$binding.AddSslCertificate(\n"
      "\t\t\t{},\n"
      "\t\t\t\"MY\"\n"
      "\t\t)\n"
      "\t",
      Literal(site), Literal(pattern), Literal(thumbprint));
  auto r = RunScript(run, script);
  if (r.error) {
    log::Error("❌ Failed assigning certificate to binding '{}': {}", binding.BindingInformation,
               r.error->Message());
    return Fail(Errorf("failed updating IIS SSL binding: {}", TrimSpace(r.output)));
  }
  log::Info("✅ Certificate assigned to binding '{}'", binding.BindingInformation);
  return {};
}

// Works in two passes: the first only checks the bindings, the second assigns the certificate. The
// assignment stops at the first binding that fails and hands that error back.
Result<void> updateBindings(const console::Runner& run, const std::vector<Binding>& bindings,
                            const std::string& hostname, const std::string& thumbprint,
                            const std::string& site) {
  // A binding without a port cannot be matched by the assignment script; refuse
  // before any binding is touched rather than leave the site half updated.
  for (const auto& binding : bindings) {
    if (!getBindingParts(binding).hasPort) {
      log::Error("❌ IIS binding '{}' has no port", binding.BindingInformation);
      return Fail(Errorf("IIS binding '{}' has no port", binding.BindingInformation));
    }
  }
  bool found = false;
  for (const auto& binding : bindings) {
    const std::string host = getBindingParts(binding).host;
    if (hostname.empty() ? !host.empty() : !EqualFold(host, hostname)) continue;
    found = true;
    if (auto r = updateBinding(run, binding, thumbprint, site); !r) {
      log::Error("❌ Failed updating IIS bindings: {}", r.error().Message());
      return r;
    }
  }
  // Matching nothing is an error, since the site would otherwise go on with its former certificate
  // while the installation was told as done.
  if (found) return {};
  if (hostname.empty()) {
    log::Error("❌ HTTPS binding without hostname not found");
    return Fail(Error("HTTPS binding without hostname not found"));
  }
  log::Error("❌ HTTPS binding with hostname '{}' not found", hostname);
  return Fail(Errorf("HTTPS binding with hostname '{}' not found", hostname));
}

}  // namespace

Result<void> Install(const config::Installation& installConf, const store::StoreLocation& storeLocation,
                     const Host& host) {
  // Of the host only the runner is used: this road makes no verification handshakes and writes
  // nothing to the operation's record.
  const console::Runner& run = host.run;
  if (auto r = validateIIS(run); !r) return r;
  const std::string site = Setting(installConf, keys::kSite);
  if (site.empty()) {
    log::Error("❌ Missing 'site' in IIS installation config");
    return Fail(Error("Missing 'site' in IIS installation config"));
  }
  if (auto r = validateSite(run, site); !r) return r;
  auto pfxPath = windows::ValidatePFX(storeLocation.PFXFile);
  if (!pfxPath) {
    log::Error("Error validating pfx path: {}", pfxPath.error().Message());
    return Fail(pfxPath.error());
  }
  auto thumbprint = importPFX(run, *pfxPath);
  if (!thumbprint) return Fail(thumbprint.error());
  auto bindings = getBindings(run, site);
  if (!bindings) return Fail(bindings.error());
  return updateBindings(run, *bindings, Setting(installConf, keys::kHostname), *thumbprint, site);
}

}  // namespace quendril::installers::iis
