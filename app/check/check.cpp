#include "app/check/check.hpp"

#include <curl/curl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <string_view>

#include "app/api/env.hpp"
#include "app/api/heartbeat/heartbeat.hpp"
#include "app/config/env.hpp"
#include "app/httpclient/client.hpp"
#include "app/installers/kinds.hpp"
#include "app/installers/settings.hpp"
#include "app/paths/paths.hpp"
#include "app/utils/file/file.hpp"
#include "app/utils/print/print.hpp"

namespace quendril::check {
namespace {

using installers::Setting;

std::string quoted(const std::string& text) { return "\"" + Escaped(text) + "\""; }

// Why the directory a destination file goes into cannot take it, or "".
// Relative paths are taken as the installers take them: from the working
// directory.
std::string directoryProblem(const std::string& file) {
  const std::string dir = paths::Dir(file);
  struct stat st {};
  if (!paths::Usable(dir)) return "directory " + quoted(dir) + " holds a NUL byte";
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return "directory " + Escaped(dir) + " does not exist";
    return "directory " + Escaped(dir) + ": " + ErrnoText(errno);
  }
  if (!S_ISDIR(st.st_mode)) return Escaped(dir) + " is not a directory";
  return "";
}

// `at` is the file with its colon, `who` the record's name followed by ": ", or "".
void unknownKeys(std::vector<std::string>& out, const std::string& at, const std::string& who,
                 const std::vector<config::Outline::Key>& keys) {
  for (const auto& k : keys) {
    out.push_back(at + std::to_string(k.line) + ": " + who + "unknown key " + quoted(k.name));
  }
}

bool urlUsable(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || url.find('\0') != std::string::npos ||
      curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return false;
  }
  auto part = [&](CURLUPart p) {
    char* v = nullptr;
    std::string s;
    if (curl_url_get(u.get(), p, &v, 0) == CURLUE_OK && v != nullptr) s = v;
    curl_free(v);
    return s;
  };
  const std::string scheme = part(CURLUPART_SCHEME);
  return (scheme == "http" || scheme == "https") && !part(CURLUPART_HOST).empty();
}

// What the heartbeat's failure means to an operator. An answer other than 200
// comes back as "API error: " and the status.
std::string serverProblem(const Error& e, const std::string& url) {
  constexpr std::string_view kAnswered = "API error: ";
  const std::string& message = e.Message();
  if (!message.starts_with(kAnswered)) return Escaped(message);
  const std::string status = message.substr(kAnswered.size());
  const int code = std::atoi(status.c_str());
  if (code == 401 || code == 403) return "token refused (" + std::to_string(code) + ")";
  std::string words = "the server answered " + Escaped(status) + " at " + Escaped(url) + "/heartbeat";
  if (code == 404) words += ": is API_URL the server's base URL?";
  return words;
}

// Prints the steps as they are taken (the heartbeat may take a while) and
// counts the problems.
class Report {
 public:
  void Ok(const std::string& text) { line("ok      ", text); }
  void Problem(const std::string& text) {
    ++problems_;
    line("problem ", text);
  }
  void Skipped(const std::string& text) { line("skipped ", text); }
  int Finish() const {
    if (problems_ == 0) {
      Print("check: no problems\n");
      return 0;
    }
    Print("check: " + Counted(problems_, "problem") + "\n");
    return 1;
  }

 private:
  static void line(const char* tag, const std::string& text) { Print(tag + text + "\n"); }
  int problems_ = 0;
};

void checkTargets(Report& report) {
  const std::string file = paths::CertConfigYaml();
  auto text = ReadWholeFile(file);
  if (!text) return report.Problem(Escaped(text.error().Message()));
  config::Outline outline;
  auto targets = config::ParseCertificatesConfig(*text, &outline);
  if (!targets) return report.Problem(Escaped(file) + ": " + Escaped(targets.error().Message()));
  std::vector<std::string> problems = TargetProblems(file, *targets, outline);
  for (const std::string& p : problems) report.Problem(p);
  if (!problems.empty()) return;
  size_t count = 0;
  for (const auto& c : targets->Certificates) count += c.Installations.size();
  report.Ok(Escaped(file) + ": " +
            Counted(static_cast<long long>(targets->Certificates.size()), "certificate") + ", " +
            Counted(static_cast<long long>(count), "target"));
}

}  // namespace

std::vector<std::string> TargetProblems(const std::string& file, const config::CertificatesConfig& targets,
                                        const config::Outline& outline) {
  std::vector<std::string> out;
  const std::string at = Escaped(file) + ":";
  unknownKeys(out, at, "", outline.unknown);
  std::map<int64_t, int> firstLine;
  for (size_t i = 0; i < targets.Certificates.size() && i < outline.certificates.size(); ++i) {
    const config::CertificateConfig& entry = targets.Certificates[i];
    const config::Outline::Entry& where = outline.certificates[i];
    const std::string cert = "certificate " + std::to_string(entry.ID);
    if (auto [first, fresh] = firstLine.emplace(entry.ID, where.line); !fresh) {
      out.push_back(at + std::to_string(where.line) + ": " + cert + " is listed again (first at line " +
                    std::to_string(first->second) + "): this entry is never used");
    }
    unknownKeys(out, at, cert + ": ", where.unknown);
    for (size_t j = 0; j < entry.Installations.size() && j < where.targets.size(); ++j) {
      const config::Installation& t = entry.Installations[j];
      const config::Outline::Target& tw = where.targets[j];
      const std::string name = t.ID.empty() ? "#" + std::to_string(j + 1) : Escaped(t.ID);
      const std::string target = at + std::to_string(tw.line) + ": " + cert + ", target " + name;
      unknownKeys(out, at, cert + ", target " + name + ": ", tw.unknown);
      const installers::Kind* kind = installers::Find(t.Type);
      if (kind == nullptr) {
        out.push_back(target + ": " + (t.Type.empty() ? "no type" : "unknown type " + quoted(t.Type)) +
                      " (known: " + installers::KnownTypes() + ")");
        continue;
      }
      const std::string typed = target + " (" + t.Type + "): ";
      for (const installers::Key* k : installers::Missing(*kind, t)) {
        std::string words = "missing " + std::string(k->name);
        if (!k->unless.empty()) words += " (or " + std::string(k->unless) + ")";
        out.push_back(typed + words);
      }
      for (const auto& [key, value] : t.Config) {
        if (installers::KeyOf(*kind, key) == nullptr)
          out.push_back(typed + "unknown key " + quoted(key) + " in config");
      }
      for (const installers::Destination* d : installers::DestinationsOf(*kind, t)) {
        const std::string key(d->key);
        const std::string path = Setting(t, key);
        if (path.empty()) continue;
        if (std::string why = directoryProblem(path); !why.empty()) out.push_back(typed + key + ": " + why);
      }
    }
  }
  return out;
}

int Run() {
  Report report;
  const std::string envFile = paths::Env();
  auto env = config::LoadEnvFile(envFile);
  bool serverReachable = false;
  if (!env) {
    report.Problem(Escaped(env.error().Message()));
    report.Skipped("API_URL, API_TOKEN: not checked while the environment file does not load");
  } else {
    report.Ok(Escaped(envFile) + ": loaded");
    const std::string url = api::Getenv("API_URL");
    if (url.empty()) {
      report.Problem("API_URL: not set");
    } else if (!urlUsable(url)) {
      report.Problem("API_URL: " + quoted(url) + " is not an http or https URL");
    } else {
      report.Ok("API_URL: " + Escaped(url));
      serverReachable = true;
    }
    if (api::Getenv("API_TOKEN").empty()) {
      report.Problem("API_TOKEN: not set");
    } else {
      report.Ok("API_TOKEN: set");
    }
  }
  checkTargets(report);
  if (!serverReachable) {
    report.Skipped("server: not contacted without a usable API_URL");
  } else {
    httpclient::SetDefault(httpclient::New(api::Getenv("API_TOKEN")));
    const std::string url = api::Getenv("API_URL");
    if (auto beat = api::heartbeat::Heartbeat(); beat) {
      report.Ok("server: heartbeat accepted at " + Escaped(url) + "/heartbeat");
    } else {
      report.Problem("server: " + serverProblem(beat.error(), url));
    }
  }
  return report.Finish();
}

}  // namespace quendril::check
