#include "app/config/env.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>

#include "app/paths/paths.hpp"
#include "app/utils/file/file.hpp"
#include "app/utils/self/self.hpp"

namespace quendril::config {
namespace {

// Expansion can double a value on every line ("B=$A$A", "C=$B$B", …); these
// bounds keep a small file from growing into gigabytes.
constexpr size_t kMaxValue = size_t{1} << 20;
// kMaxValue is tested after each expansion within one value, kMaxTotal after each assignment on
// the sum of the values so far. A one-character value doubled on each line reaches 2^20 at the
// 20th doubling, which still passes; the 21st fails.
constexpr size_t kMaxTotal = size_t{16} << 20;

bool KeyStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool KeyChar(char c) { return KeyStart(c) || (c >= '0' && c <= '9') || c == '.'; }

class EnvParser {
 public:
  EnvParser(std::string_view text, Lookup lookup, const Environment& environment)
      : text_(text), lookup_(lookup), environment_(environment) {}

  Result<std::vector<Assignment>> Parse() {
    while (pos_ < text_.size()) {
      SkipBlanks();
      if (AtLineEnd()) {
        NextLine();
        continue;
      }
      if (text_[pos_] == '#') {
        SkipToLineEnd();
        NextLine();
        continue;
      }
      if (text_.substr(pos_).starts_with("export ") || text_.substr(pos_).starts_with("export\t")) {
        pos_ += 7;
        SkipBlanks();
      }
      // Taken before the value is read, since a quoted value can run over several lines and move
      // line_ on.
      const int keyLine = line_;
      size_t keyStart = pos_;
      if (pos_ >= text_.size() || !KeyStart(text_[pos_])) return Fail(Problem("a variable name"));
      while (pos_ < text_.size() && KeyChar(text_[pos_])) ++pos_;
      std::string key(text_.substr(keyStart, pos_ - keyStart));
      SkipBlanks();
      if (pos_ >= text_.size() || text_[pos_] != '=') return Fail(Problem("'=' after " + key));
      ++pos_;
      SkipBlanks();
      auto value = ParseValue();
      if (!value) return Fail(value.error());
      SkipBlanks();
      // Only a quoted value can leave other text here: A="x"y fails, while an unquoted value has
      // already run to the line's end or a comment.
      if (!AtLineEnd() && text_[pos_] != '#') return Fail(Problem("the end of the line"));
      total_ += value->size();
      if (total_ > kMaxTotal) return Fail(TooLong());
      SkipToLineEnd();
      NextLine();
      // Copied before the moves below empty both strings. A repeated name takes its latest value
      // here, while out_ keeps both assignments.
      defined_[key] = *value;
      out_.push_back({std::move(key), std::move(*value), keyLine});
    }
    return std::move(out_);
  }

  // What Parse read before it failed.
  std::vector<Assignment> TakeRead() { return std::move(out_); }

 private:
  Error Problem(const std::string& expected) const {
    return Error("line " + std::to_string(line_) + ": expected " + expected);
  }
  Error TooLong() const {
    return Error("line " + std::to_string(line_) + ": value too long after expansion");
  }
  bool AtLineEnd() const { return pos_ >= text_.size() || text_[pos_] == '\n' || text_[pos_] == '\r'; }
  void SkipBlanks() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
  }
  void SkipToLineEnd() {
    while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
  }
  // For "\r\n" on an empty line this runs twice: the first step passes the carriage return
  // uncounted, the second passes the newline and counts it, so the line number rises by one.
  void NextLine() {
    if (pos_ < text_.size() && text_[pos_] == '\n') {
      ++pos_;
      ++line_;
    } else if (pos_ < text_.size()) {
      ++pos_;  // a lone carriage return
    }
  }

  std::string Variable(const std::string& name) const {
    if (const char* env = environment_(name.c_str()); env != nullptr) return env;  // the environment wins
    if (auto it = defined_.find(name); it != defined_.end()) return it->second;
    return lookup_ != nullptr ? lookup_(name) : std::string();
  }

  // Expands $VAR and ${VAR} at text_[pos_] (which holds '$').
  Result<std::string> Expand() {
    ++pos_;
    if (pos_ < text_.size() && text_[pos_] == '{') {
      size_t close = text_.find('}', pos_);
      size_t eol = text_.find('\n', pos_);
      // On the last line eol is npos, the largest value, so a brace that was found passes the
      // comparison.
      if (close == std::string_view::npos || close > eol) return Fail(Problem("'}' closing ${"));
      std::string name(text_.substr(pos_ + 1, close - pos_ - 1));
      pos_ = close + 1;
      return Variable(name);
    }
    size_t start = pos_;
    while (pos_ < text_.size() && (KeyChar(text_[pos_]) && text_[pos_] != '.')) ++pos_;
    if (start == pos_) return std::string("$");
    return Variable(std::string(text_.substr(start, pos_ - start)));
  }

  // Expands the variable at text_[pos_] onto the value, within the bound.
  Result<void> AppendExpansion(std::string& v) {
    auto x = Expand();
    if (!x) return Fail(x.error());
    v += *x;
    if (v.size() > kMaxValue) return Fail(TooLong());
    return {};
  }

  Result<std::string> ParseValue() {
    if (pos_ < text_.size() && text_[pos_] == '\'') {
      size_t close = text_.find('\'', pos_ + 1);
      if (close == std::string_view::npos) return Fail(Problem("a closing single quote"));
      std::string v(text_.substr(pos_ + 1, close - pos_ - 1));
      // Counted only once the closing quote is found, so the error for an unclosed quote names the
      // line it opened on.
      for (char c : v) line_ += c == '\n';
      pos_ = close + 1;
      return v;
    }
    if (pos_ < text_.size() && text_[pos_] == '"') {
      ++pos_;
      std::string v;
      const int opened = line_;
      while (true) {
        if (pos_ >= text_.size()) {
          line_ = opened;  // name the line where the value began
          return Fail(Problem("a closing double quote"));
        }
        char c = text_[pos_];
        if (c == '"') {
          ++pos_;
          return v;
        }
        // A backslash that ends the text has nothing to escape; it is added below as plain text
        // and the next round reports the missing quote.
        if (c == '\\' && pos_ + 1 < text_.size()) {
          char e = text_[pos_ + 1];
          pos_ += 2;
          switch (e) {
            case 'n':
              v += '\n';
              break;
            case 'r':
              v += '\r';
              break;
            case 't':
              v += '\t';
              break;
            case '"':
              v += '"';
              break;
            case '\\':
              v += '\\';
              break;
            case '$':
              v += '$';
              break;
            default:
              v += '\\';
              v += e;
              if (e == '\n') ++line_;
          }
          continue;
        }
        if (c == '$') {
          // Expand has moved the cursor. The expanded text is not scanned again, so a quote or
          // dollar sign inside it stays as it is.
          if (auto r = AppendExpansion(v); !r) return Fail(r.error());
          continue;
        }
        if (c == '\n') ++line_;
        v += c;
        ++pos_;
      }
    }
    // Unquoted: up to the end of the line or a comment that follows a blank.
    std::string v;
    while (!AtLineEnd()) {
      char c = text_[pos_];
      // So a#b is kept whole, a #b gives a, and a value that starts with # is empty.
      if (c == '#' && (v.empty() || v.back() == ' ' || v.back() == '\t')) break;
      if (c == '$') {
        if (auto r = AppendExpansion(v); !r) return Fail(r.error());
        continue;
      }
      v += c;
      ++pos_;
    }
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
    return v;
  }

  std::string_view text_;
  Lookup lookup_;
  const Environment& environment_;
  size_t pos_ = 0;
  int line_ = 1;
  std::map<std::string, std::string> defined_;
  size_t total_ = 0;
  std::vector<Assignment> out_;
};

}  // namespace

Result<std::vector<Assignment>> ParseEnv(std::string_view text, Lookup lookup,
                                         std::vector<Assignment>* before, const Environment& environment) {
  const Environment process = environment ? Environment() : ProcessEnvironment();
  EnvParser p(text, lookup, environment ? environment : process);
  auto parsed = p.Parse();
  if (!parsed && before != nullptr) *before = p.TakeRead();
  return parsed;
}

Result<std::vector<Assignment>> ReadEnvFile(const std::string& path, const Environment& environment) {
  auto text = ReadWholeFile(path);
  if (!text) return Fail(text.error());
  auto vars = ParseEnv(*text, nullptr, nullptr, environment);
  if (!vars) return Fail(Error(path + ": " + vars.error().Message()));
  for (const Assignment& a : *vars) {
    if (a.value.find('\0') != std::string::npos)
      return Fail(Error(path + ": variable " + a.name + " holds a NUL byte"));
  }
  return vars;
}

Environment WithAssignments(Environment environment, std::vector<Assignment> assignments) {
  auto first = std::make_shared<std::map<std::string, std::string>>();
  for (Assignment& a : assignments) first->try_emplace(std::move(a.name), std::move(a.value));
  return [environment = std::move(environment), first](const char* name) -> const char* {
    if (const char* value = environment(name); value != nullptr) return value;
    auto it = first->find(name);
    return it != first->end() ? it->second.c_str() : nullptr;
  };
}

Result<void> LoadEnvFile(const std::string& path) {
  auto vars = ReadEnvFile(path, ProcessEnvironment());
  if (!vars) return Fail(vars.error());
  for (const Assignment& a : *vars) {
    ::setenv(a.name.c_str(), a.value.c_str(), 0);  // 0: a variable already present keeps its value
  }
  return {};
}

Result<Settings> ReadSettings(const std::string& path, const Environment& environment) {
  auto vars = ReadEnvFile(path, environment);
  if (!vars) return Fail(vars.error());
  return Read(WithAssignments(environment, std::move(*vars)));
}

void Load() {
  if (LoadEnvFile(paths::Env())) return;
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  ExitNow(1, std::string(stamp) + " Error loading .env file\n");
}

}  // namespace quendril::config
