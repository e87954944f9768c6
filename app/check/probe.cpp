/*
 * Probes installation targets from inside the process that asks and carries the results to another
 * process as text. RunProbe loads the settings and the certificates file, calls Probe, and prints
 * what Encode makes of the list. Decode turns such text back into the same records on the asking
 * side. Encode and Decode share one line layout and one table of status words, so a change to
 * either has to be made in both. Problems found are data in the output, not a failure of the
 * command.
 */
#include "app/check/probe.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <map>

#include "app/check/check.hpp"
#include "app/config/env.hpp"
#include "app/config/settings.hpp"
#include "app/installers/configtest.hpp"
#include "app/installers/kinds.hpp"
#include "app/installers/settings.hpp"
#include "app/paths/paths.hpp"
#include "app/utils/file/file.hpp"
#include "app/utils/print/print.hpp"
#include "app/utils/process/process.hpp"

namespace quendril::check {
namespace {

using installers::Setting;

// Bounds of an answer: a line holds a finding and the tail of a test's
// output (kTestOutputTail, escaped: up to four times as long), a list a
// line for each finding of each target of a large host.
constexpr size_t kLongestLine = 16 << 10;
constexpr size_t kMostLines = 100'000;

// Indexed by the value of Probed::Status, so the order must match the enumerators: Encode looks a
// word up by status, and Decode casts the word's position back.
constexpr std::string_view kStatusWords[] = {"problem", "passed", "failed", "skipped"};

std::string quoted(const std::string& text) { return "\"" + Escaped(text) + "\""; }

// Why the directory of `file`, which exists, cannot take a new file, or "".
std::string unwritable(const std::string& file) {
  const std::string dir = paths::Dir(file);
  struct stat st {};
  // A directory that is missing or is no directory gives "" as well, so only an existing one is
  // ever reported here.
  if (!PathUsable(dir) || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "";
  // Creating an entry takes both write and search permission on the directory.
  if (::access(dir.c_str(), W_OK | X_OK) == 0) return "";
  return ErrnoText(errno);
}

// Reads the whole field as a decimal number. Empty, signed or overflowing input gives nullopt, and
// so does "12x", where parsing stops before the end of the field.
std::optional<size_t> place(std::string_view field) {
  size_t n = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), n);
  if (field.empty() || ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return n;
}

bool plain(std::string_view text) {
  // Taken as unsigned so that bytes from 0x80 up, as in UTF-8 text, pass; as negative chars they
  // would fall below 0x20.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

std::vector<Probed> Probe(const std::string& file, const config::CertificatesConfig& targets,
                          const config::Outline& outline, const console::Runner& run,
                          std::optional<TargetAt> only) {
  std::vector<Probed> out;
  // The entry the agent uses for each ID: the first.
  std::map<int64_t, size_t> used;
  // emplace leaves an existing key alone, so a repeated ID keeps its first place. Both lists bound
  // the index because the outline is read at the same one.
  for (size_t i = 0; i < targets.Certificates.size() && i < outline.certificates.size(); ++i)
    used.emplace(targets.Certificates[i].ID, i);
  const auto wanted = [&](size_t entry, size_t target) {
    return !only || (only->entry == entry && only->target == target);
  };

  for (const Finding& f : TargetFindings(file, targets, outline)) {
    if (f.scope != Finding::Scope::Target || !f.used) continue;
    // at throws for an ID the map lacks: a used target finding must carry the ID of an entry
    // mapped above.
    const size_t entry = used.at(f.certificate);
    if (!wanted(entry, f.index)) continue;
    out.push_back(
        {.status = Probed::Status::Problem, .entry = entry, .target = f.index, .key = f.key, .text = f.text});
  }

  const std::string at = Escaped(file) + ":";
  for (size_t i = 0; i < targets.Certificates.size() && i < outline.certificates.size(); ++i) {
    const config::CertificateConfig& entry = targets.Certificates[i];
    // With IDs 7, 9, 7 the map holds 0 for ID 7, so the entry at place 2 is passed over.
    if (used.at(entry.ID) != i) continue;
    const config::Outline::Entry& where = outline.certificates[i];
    for (size_t j = 0; j < entry.Installations.size() && j < where.targets.size(); ++j) {
      if (!wanted(i, j)) continue;
      const config::Installation& t = entry.Installations[j];
      const installers::Kind* kind = installers::Find(t.Type);
      if (kind == nullptr) continue;
      // The shown number counts from 1 while the record's place counts from 0: a first target
      // without an ID is "#1" in the text and 0 in the target field.
      const std::string name = t.ID.empty() ? "#" + std::to_string(j + 1) : Escaped(t.ID);
      const std::string label = at + std::to_string(where.targets[j].line) + ": certificate " +
                                std::to_string(entry.ID) + ", target " + name + " (" + t.Type + "): ";
      std::string missing;
      for (const installers::Destination* d : installers::DestinationsOf(*kind, t)) {
        const std::string key(d->key), path = Setting(t, key);
        if (path.empty() || !PathUsable(path)) continue;
        // An unwritable directory adds a finding but does not keep the test below from running.
        if (std::string why = unwritable(path); !why.empty()) {
          out.push_back(
              {.status = Probed::Status::Problem,
               .entry = i,
               .target = j,
               .key = key,
               .text = label + key + ": directory " + Escaped(paths::Dir(path)) + " cannot be written",
               .why = why});
        }
        struct stat st {};
        // One absent destination is enough to skip the test, so only the first is kept for the
        // message.
        if (missing.empty() && ::stat(path.c_str(), &st) != 0) missing = path;
      }
      const std::string test = Setting(t, installers::keys::kTest);
      if (test.empty() || installers::KeyOf(*kind, installers::keys::kTest) == nullptr) continue;
      const std::string key(installers::keys::kTest);
      Probed probed{.status = Probed::Status::Skipped, .test = true, .entry = i, .target = j, .key = key};
      if (!missing.empty()) {
        // r stays in scope in the final else, which reads its error and output.
        probed.text = label + "test not run: " + Escaped(missing) + " is not there yet";
      } else if (console::CommandResult r = run("sh", {"-c", test}, console::Output::Unread); !r.error) {
        probed.status = Probed::Status::Passed;
        probed.text = label + "test " + quoted(test) + " passes";
      } else {
        probed.status = Probed::Status::Failed;
        probed.text = label + "test " + quoted(test) + " fails";
        probed.why = Escaped(r.error->Message());
        if (std::string tail = OutputLine(r.output, installers::kTestOutputTail); !tail.empty())
          probed.why += "; its output: " + tail;
      }
      out.push_back(std::move(probed));
    }
  }
  return out;
}

std::string Encode(const std::vector<Probed>& probed) {
  std::string out;
  for (const Probed& p : probed) {
    // Nothing is escaped here, so no field may hold a tab or newline. An empty why still leaves
    // its tab, which Decode needs to count seven fields.
    out += std::string(kStatusWords[static_cast<size_t>(p.status)]) + "\t" + (p.test ? "test" : "finding") +
           "\t" + std::to_string(p.entry) + "\t" + std::to_string(p.target) + "\t" + p.key + "\t" + p.text +
           "\t" + p.why + "\n";
  }
  return out;
}

// Empty text is a valid, empty list. One bad line refuses the whole answer, so the caller never
// gets part of a list.
Result<std::vector<Probed>> Decode(std::string_view text) {
  std::vector<Probed> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    // Each line ends in a newline, so a missing one shows that the answer was cut short.
    if (nl == std::string_view::npos) return Fail(Error("a line without its end"));
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    if (line.size() > kLongestLine) return Fail(Error("a line of " + std::to_string(line.size()) + " bytes"));
    // Checked before the line is added: 100000 lines are accepted and the next one fails.
    if (out.size() == kMostLines) return Fail(Error("more than " + std::to_string(kMostLines) + " lines"));
    std::vector<std::string_view> fields;
    // Six cuts leave the rest as the seventh field. A surplus tab stays in that rest, where plain
    // refuses it as a control character.
    for (size_t n = 0; n < 6; ++n) {
      const size_t tab = line.find('\t');
      if (tab == std::string_view::npos) return Fail(Error("a line of fewer than seven fields"));
      fields.push_back(line.substr(0, tab));
      line.remove_prefix(tab + 1);
    }
    fields.push_back(line);
    Probed p;
    auto status = std::find(std::begin(kStatusWords), std::end(kStatusWords), fields[0]);
    const auto entry = place(fields[2]), target = place(fields[3]);
    if (status == std::end(kStatusWords) || (fields[1] != "test" && fields[1] != "finding") || !entry ||
        !target || !plain(fields[4]) || !plain(fields[5]) || !plain(fields[6]) || fields[5].empty()) {
      return Fail(Error("a line not of the probe's form"));
    }
    // An unknown word was refused above, so the position is one of the table's.
    p.status = static_cast<Probed::Status>(status - std::begin(kStatusWords));
    p.test = fields[1] == "test";
    // A finding goes only with Problem, a test only with the other three. Equality means a
    // mismatch: "test" with "problem" compares true to true, "finding" with "passed" false to
    // false.
    if (p.test == (p.status == Probed::Status::Problem)) return Fail(Error("a line not of the probe's form"));
    p.entry = *entry;
    p.target = *target;
    p.key = std::string(fields[4]);
    p.text = std::string(fields[5]);
    p.why = std::string(fields[6]);
    out.push_back(std::move(p));
  }
  return out;
}

int RunProbe(const std::vector<std::string>& args) {
  std::optional<TargetAt> only;
  if (args.size() == 2) {
    const auto entry = place(args[0]), target = place(args[1]);
    if (!entry || !target) {
      PrintError("probe: a target is given by two places, its entry's and its own, not " + Escaped(args[0]) +
                 " " + Escaped(args[1]) + "\n");
      return 2;
    }
    // The places are not compared with the lists; one beyond them matches no target and prints
    // nothing, with status 0.
    only = TargetAt{*entry, *target};
  } else if (!args.empty()) {
    PrintError("probe: takes no arguments, or two places\n");
    return 2;
  }
  // Without the file, what the environment gives is what the service would
  // be left with; check says what is wrong with the file.
  const config::Environment environment = config::ProcessEnvironment();
  auto loaded = config::ReadSettings(paths::Env(), environment);
  process::SetSearchPath((loaded ? *loaded : config::Read(environment)).surroundings.path);
  const std::string file = paths::CertConfigYaml();
  auto text = ReadWholeFile(file);
  config::Outline outline;
  // A failed read becomes a failed result, so the branch below reports read and parse errors
  // alike.
  auto targets = text ? config::ParseCertificatesConfig(*text, &outline)
                      : Result<config::CertificatesConfig>(Fail(text.error()));
  if (!targets) {
    PrintError("probe: " + Escaped(targets.error().Message()) + "\n");
    return 2;
  }
  // Failed tests are told only by the printed lines; the exit status stays 0.
  Print(Encode(Probe(OperatorPath(file), *targets, outline, console::Execute, only)));
  return 0;
}

}  // namespace quendril::check
