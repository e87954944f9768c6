#include "app/config/certificates.hpp"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <charconv>
#include <mutex>
#include <set>

#include "app/paths/paths.hpp"
#include "app/utils/file/file.hpp"

namespace quendril::config {
namespace {

// Replaced whole by start-up and by a reload; each holder keeps its own.
std::mutex certificatesMu;
std::shared_ptr<const CertificatesConfig> certificates =
    std::make_shared<const CertificatesConfig>();  // under certificatesMu

// yaml-cpp counts lines from zero.
int Line(const YAML::Node& n) { return n.Mark().line + 1; }

std::string KindTag(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence:
      return "!!seq";
    case YAML::NodeType::Map:
      return "!!map";
    case YAML::NodeType::Null:
      return "!!null";
    default:
      // yaml-cpp tags a quoted scalar "!" and a plain one "?", so a quoted "12" is reported as
      // !!str and a bare one as !!scalar.
      return n.Tag() == "!" ? "!!str" : "!!scalar";
  }
}

Error KindError(const YAML::Node& n, const std::string& into) {
  std::string shown = n.IsScalar() ? " `" + n.Scalar() + "`" : "";
  return Error(fmt::format("yaml: line {}: cannot unmarshal {}{} into {}", Line(n), KindTag(n), shown, into));
}

// Walks a mapping's keys in order, failing on a key repeated within it. `fn`
// gets the key, its value and the key's line.
template <class Fn>
Result<void> EachKey(const YAML::Node& map, const std::string& into, Fn fn) {
  // A key with nothing after it, or an empty document, counts as an empty mapping.
  if (map.IsNull()) return {};
  if (!map.IsMap()) return Fail(KindError(map, into));
  std::map<std::string, int> seen;
  for (auto it = map.begin(); it != map.end(); ++it) {
    YAML::Node key = it->first;
    YAML::Node value = it->second;
    std::string name = key.IsScalar() ? key.Scalar() : "";
    // emplace leaves the first entry in place, so `pos` still holds the line of the first
    // definition for the message.
    if (auto [pos, fresh] = seen.emplace(name, Line(key)); !fresh) {
      return Fail(Error(fmt::format("yaml: line {}: mapping key \"{}\" already defined at line {}", Line(key),
                                    name, pos->second)));
    }
    auto r = fn(name, value, Line(key));
    if (!r) return r;
  }
  return {};
}

// Takes a scalar as it is written, quoted or not: 8080 and true come back as the texts "8080" and
// "true". Null gives an empty text; lists and mappings are refused.
Result<std::string> Text(const YAML::Node& n) {
  if (n.IsNull()) return std::string();
  if (!n.IsScalar()) return Fail(KindError(n, "string"));
  return n.Scalar();
}

// Reads sign, base prefix and digits in that order, so -0x10 is -16 and 0o17 is 15. A leading zero
// alone does not change the base: 010 is 10. Null gives 0, and a quoted number is refused.
Result<int64_t> Integer(const YAML::Node& n) {
  if (n.IsNull()) return int64_t{0};
  if (!n.IsScalar() || n.Tag() == "!") return Fail(KindError(n, "int64"));
  std::string s = n.Scalar();
  std::string digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.erase(0, 1);
  }
  int base = 10;
  if (digits.starts_with("0x") || digits.starts_with("0X")) {
    base = 16;
    digits.erase(0, 2);
  } else if (digits.starts_with("0o") || digits.starts_with("0O")) {
    base = 8;
    digits.erase(0, 2);
  }
  // Catches a bare sign or a bare prefix such as "0x".
  if (digits.empty()) return Fail(KindError(n, "int64"));
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  // The whole text must be used up: "12a" stops at the a and is refused, as is a number too large
  // for 64 bits.
  if (ec != std::errc() || end != digits.data() + digits.size()) return Fail(KindError(n, "int64"));
  if (negative) {
    // The negative side reaches one further than the positive: a magnitude of exactly 2^63 is the
    // smallest int64. Subtracting from 0 while still unsigned wraps to its bit pattern without
    // signed overflow.
    if (magnitude > uint64_t{1} << 63) return Fail(KindError(n, "int64"));
    return static_cast<int64_t>(0 - magnitude);
  }
  if (magnitude > static_cast<uint64_t>(INT64_MAX)) return Fail(KindError(n, "int64"));
  return static_cast<int64_t>(magnitude);
}

// Null leaves `out` as it was, while a sequence replaces its content. Each item is decoded into a
// fresh value and appended only when that succeeds, so `out` holds the items before the fault if
// one fails.
template <class T, class Fn>
Result<void> List(const YAML::Node& n, std::vector<T>& out, const std::string& into, Fn decode) {
  if (n.IsNull()) return {};
  if (!n.IsSequence()) return Fail(KindError(n, into));
  out.clear();
  for (YAML::const_iterator it = n.begin(); it != n.end(); ++it) {
    YAML::Node item = *it;
    T v{};
    auto r = decode(item, v);
    if (!r) return r;
    out.push_back(std::move(v));
  }
  return {};
}

// Keys that no record names are ignored; `unknown`, when given, collects them.
void Note(std::vector<Outline::Key>* unknown, const std::string& key, int line) {
  if (unknown != nullptr) unknown->push_back({key, line});
}

// `where` may be null, in which case neither the line nor unknown keys are recorded.
Result<void> DecodeInstallation(const YAML::Node& n, Installation& out, Outline::Target* where) {
  if (where != nullptr) where->line = Line(n);
  return EachKey(n, "config.Installation",
                 [&](const std::string& key, const YAML::Node& v, int line) -> Result<void> {
                   if (key == "id" || key == "type") {
                     auto t = Text(v);
                     if (!t) return Fail(t.error());
                     (key == "id" ? out.ID : out.Type) = *t;
                   } else if (key == "config") {
                     out.Config.clear();
                     // Names under config are not judged here and none is noted as unknown; only
                     // the values are checked, which must be scalars or null.
                     return EachKey(v, "map[string]string",
                                    [&](const std::string& k, const YAML::Node& val, int) -> Result<void> {
                                      auto t = Text(val);
                                      if (!t) return Fail(t.error());
                                      out.Config[k] = *t;
                                      return {};
                                    });
                   } else {
                     Note(where != nullptr ? &where->unknown : nullptr, key, line);
                   }
                   return {};
                 });
}

Result<void> DecodeCertificate(const YAML::Node& n, CertificateConfig& out, Outline::Entry* where) {
  if (where != nullptr) where->line = Line(n);
  return EachKey(
      n, "config.CertificateConfig",
      [&](const std::string& key, const YAML::Node& v, int line) -> Result<void> {
        if (key == "id") {
          auto id = Integer(v);
          if (!id) return Fail(id.error());
          out.ID = *id;
        } else if (key == "key_type") {
          auto name = Text(v);
          if (!name) return Fail(name.error());
          // An empty or null key_type is accepted and stored as an empty text; only a name that is
          // given must be known.
          if (!name->empty() && FindKeyType(*name) == nullptr) {
            std::string known;
            for (const KeyType& k : kKeyTypes) known += (known.empty() ? "" : ", ") + std::string(k.name);
            return Fail(Error(
                fmt::format("yaml: line {}: unknown key_type \"{}\" (known: {})", Line(v), *name, known)));
          }
          out.KeyType = *name;
        } else if (key == "reuse_key") {
          // Null keeps the record's default instead of setting false.
          if (v.IsNull()) return {};
          // A quoted "true" is refused like a quoted number. Unquoted, yaml-cpp also takes yes,
          // no, on and off.
          if (!v.IsScalar() || v.Tag() == "!" || !YAML::convert<bool>::decode(v, out.ReuseKey)) {
            return Fail(KindError(v, "bool"));
          }
        } else if (key == "installations") {
          return List(v, out.Installations, "[]config.Installation",
                      [&](const YAML::Node& item, Installation& inst) {
                        // The outline gains its entry just before the item is decoded, so targets
                        // and Installations line up by index. The pointer is good only for this
                        // call, as the next emplace_back may move the vector.
                        return DecodeInstallation(
                            item, inst, where != nullptr ? &where->targets.emplace_back() : nullptr);
                      });
        } else {
          Note(where != nullptr ? &where->unknown : nullptr, key, line);
        }
        return {};
      });
}

}  // namespace

Result<CertificatesConfig> LoadCertificatesConfig(const std::string& path) {
  auto text = ReadWholeFile(path);
  if (!text) return Fail(text.error());
  return ParseCertificatesConfig(*text);
}

// The outline is handed over only on success; after a failure the caller's own is untouched.
// Records decoded before a fault are dropped with `out`.
Result<CertificatesConfig> ParseCertificatesConfig(const std::string& text, Outline* outline) {
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    // A syntax error carries its place in the text, counted from zero like a node's mark.
    return Fail(Error(fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg)));
  }
  CertificatesConfig out;
  Outline seen;
  // Walking the nodes can throw as well, after the text itself has parsed.
  try {
    auto r = EachKey(root, "config.CertificatesConfig",
                     [&](const std::string& key, const YAML::Node& v, int line) -> Result<void> {
                       if (key == "certificates") {
                         seen.certificates.clear();
                         return List(v, out.Certificates, "[]config.CertificateConfig",
                                     [&](const YAML::Node& item, CertificateConfig& c) {
                                       return DecodeCertificate(item, c, &seen.certificates.emplace_back());
                                     });
                       }
                       Note(&seen.unknown, key, line);
                       return {};
                     });
    if (!r) return Fail(r.error());
  } catch (const YAML::Exception& e) {
    return Fail(Error(fmt::format("yaml: {}", e.msg)));
  }
  if (outline != nullptr) *outline = std::move(seen);
  return out;
}

Result<void> InitCertificatesConfig(const std::string& path) {
  auto loaded = LoadCertificatesConfig(path);
  if (!loaded) return Fail(loaded.error());
  SetCertificates(std::move(*loaded));
  return {};
}

void SetCertificates(CertificatesConfig targets) {
  auto fresh = std::make_shared<const CertificatesConfig>(std::move(targets));
  std::lock_guard lock(certificatesMu);
  certificates.swap(fresh);
}

// Compares exactly, case included. DecodeCertificate relies on the null result to refuse an
// unknown key_type.
const KeyType* FindKeyType(std::string_view name) {
  for (const KeyType& k : kKeyTypes) {
    if (k.name == name) return &k;
  }
  return nullptr;
}

std::shared_ptr<const CertificatesConfig> Certificates() {
  std::lock_guard lock(certificatesMu);
  return certificates;
}

const CertificateConfig* GetCertificateConfig(int64_t id) {
  for (const auto& c : Certificates()->Certificates) {
    if (c.ID == id) return &c;
  }
  return nullptr;
}

}  // namespace quendril::config
