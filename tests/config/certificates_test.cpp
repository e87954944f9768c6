/*
 * Checks how certificates.yaml text becomes certificate records, and which message comes back when
 * it can't. Most cases pass YAML through a temporary file and the path-based loader; the outline
 * cases call the parser directly, because the outline of record lines and unknown keys is an
 * optional second output. The lookup case is the one that works on state outliving a call: a load
 * by path fills a table that later lookups by ID read, so the order of its loads matters. Expected
 * messages are compared whole, so any change of wording or line number in them shows up here.
 */
#include "app/config/certificates.hpp"

#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace quendril::config {
namespace {

// Takes the text through a real file, so opening, reading and parsing are covered together. The
// directory belongs to this call, so the returned records must not depend on the file still being
// there.
Result<CertificatesConfig> LoadText(const std::string& yaml) {
  testing::TempDir dir;
  testing::WriteFile(dir / "certificates.yaml", yaml);
  return LoadCertificatesConfig((dir / "certificates.yaml").string());
}

TEST(CertificatesConfigTest, WorkedExample) {
  auto cfg = LoadText(R"(certificates:
  - id: 42
    installations:
      - id: web-1
        type: apache
        config:
          cert_path: /etc/ssl/site/cert.pem
          chain_path: /etc/ssl/site/chain.pem
          key_path: /etc/ssl/site/privkey.pem
          reload: systemctl reload apache2
      - id: iis-main
        type: iis
        config:
          site: Default Web Site
          hostname: portal
  - id: 57
    installations:
      - id: mail
        type: windows_exchange
)");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  ASSERT_EQ(cfg->Certificates.size(), 2u);
  const auto& c42 = cfg->Certificates[0];
  EXPECT_EQ(c42.ID, 42);
  ASSERT_EQ(c42.Installations.size(), 2u);
  EXPECT_EQ(c42.Installations[0].ID, "web-1");
  EXPECT_EQ(c42.Installations[0].Type, "apache");
  EXPECT_EQ(c42.Installations[0].Config.at("reload"), "systemctl reload apache2");
  EXPECT_EQ(c42.Installations[1].Config.at("site"), "Default Web Site");
  EXPECT_EQ(cfg->Certificates[1].Installations[0].Type, "windows_exchange");
  // The mail entry has no config key at all; that gives an empty map, not an error.
  EXPECT_TRUE(cfg->Certificates[1].Installations[0].Config.empty());
}

TEST(CertificatesConfigTest, LenientCases) {
  // Input that must load although it is odd: an unknown top-level key holding a list, an entry
  // without a usable id, and keys left without a value.
  auto cfg = LoadText(R"(other: [1, 2]
certificates:
  - ID: 9
    installations:
      - id: 12
        config: {port: 443, enabled: yes, empty: ~, quoted: "x y"}
  - id: 0x10
  - id: -3
    installations:
)");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  ASSERT_EQ(cfg->Certificates.size(), 3u);
  // Keys match by exact case, so "ID: 9" sets nothing and the number stays 0. The entry itself is
  // kept, along with its installations.
  EXPECT_EQ(cfg->Certificates[0].ID, 0) << "ID: is not id:";
  const auto& inst = cfg->Certificates[0].Installations.at(0);
  // An installation's id is text, so the bare number 12 arrives as "12", while a certificate's id
  // is decoded as an integer.
  EXPECT_EQ(inst.ID, "12");
  EXPECT_EQ(inst.Type, "");
  EXPECT_EQ(inst.Config.at("port"), "443");
  // Config values keep their spelling: "yes" does not turn into a boolean. A null (~) becomes the
  // empty string, with its key still present, or at() would throw.
  EXPECT_EQ(inst.Config.at("enabled"), "yes");
  EXPECT_EQ(inst.Config.at("empty"), "");
  EXPECT_EQ(inst.Config.at("quoted"), "x y");
  // Hexadecimal is accepted for an id: 0x10 is 16.
  EXPECT_EQ(cfg->Certificates[1].ID, 16);
  EXPECT_EQ(cfg->Certificates[2].ID, -3);
  EXPECT_TRUE(cfg->Certificates[2].Installations.empty());

  // An empty file, one with only a comment and a certificates key without a value are all valid
  // and give no entries.
  for (const char* empty : {"", "# nothing here\n", "certificates:\n"}) {
    auto e = LoadText(empty);
    ASSERT_TRUE(e) << empty;
    EXPECT_TRUE(e->Certificates.empty());
  }
}

// The outline runs parallel to the decoded list: certificates[i] and its targets[j] describe the
// record at the same position, each with the line it begins on and the keys the decoder did not
// take.
TEST(CertificatesConfigTest, OutlineTellsWhereRecordsBeginAndWhichKeysNoRecordNames) {
  const std::string text =
      "certificate:\n"  // 1: misspelt, so no entry at all
      "  - id: 1\n"
      "certificates:\n"  // 3
      "  - ID: 9\n"      // 4
      "    installations:\n"
      "      - id: web-1\n"                        // 6
      "        typ: apache\n"                      // 7
      "        config: {relaod: x}\n"              // 8: config keys are the installer's matter
      "      - {id: b, type: bundle, extra: 1}\n"  // 9
      "  - id: 2\n"                                // 10
      "    installation: []\n";                    // 11
  Outline outline;
  auto cfg = ParseCertificatesConfig(text, &outline);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  // Decoding is the same as without an outline.
  auto plain = ParseCertificatesConfig(text);
  ASSERT_TRUE(plain);
  ASSERT_EQ(cfg->Certificates.size(), plain->Certificates.size());
  EXPECT_EQ(cfg->Certificates[0].Installations[0].Type, "");
  EXPECT_EQ(cfg->Certificates[0].Installations[0].Config.at("relaod"), "x");

  // Flattens a key list to "name@line " items, so one comparison checks names, lines, order and
  // count; an empty list gives "".
  auto keys = [](const std::vector<Outline::Key>& ks) {
    std::string out;
    for (const auto& k : ks) out += k.name + "@" + std::to_string(k.line) + " ";
    return out;
  };
  EXPECT_EQ(keys(outline.unknown), "certificate@1 ");
  ASSERT_EQ(outline.certificates.size(), 2u);
  EXPECT_EQ(outline.certificates[0].line, 4);
  EXPECT_EQ(keys(outline.certificates[0].unknown), "ID@4 ");
  ASSERT_EQ(outline.certificates[0].targets.size(), 2u);
  EXPECT_EQ(outline.certificates[0].targets[0].line, 6);
  EXPECT_EQ(keys(outline.certificates[0].targets[0].unknown), "typ@7 ");
  EXPECT_EQ(outline.certificates[0].targets[1].line, 9);
  EXPECT_EQ(keys(outline.certificates[0].targets[1].unknown), "extra@9 ");
  EXPECT_EQ(outline.certificates[1].line, 10);
  EXPECT_EQ(keys(outline.certificates[1].unknown), "installation@11 ");
  // "installation" is not "installations", so its list yields no targets and shows up only as an
  // unknown key.
  EXPECT_TRUE(outline.certificates[1].targets.empty());
}

TEST(CertificatesConfigTest, Failures) {
  struct Case {
    const char* yaml;
    const char* want;
  };
  const Case cases[] = {
      {"certificates:\n  - id: 1\n    id: 2\n", "yaml: line 3: mapping key \"id\" already defined at line 2"},
      {"certificates:\n  - id: abc\n", "yaml: line 2: cannot unmarshal !!scalar `abc` into int64"},
      {"certificates:\n  - id: \"42\"\n", "yaml: line 2: cannot unmarshal !!str `42` into int64"},
      {"certificates:\n  - id: 1.5\n", "yaml: line 2: cannot unmarshal !!scalar `1.5` into int64"},
      {"certificates:\n  - id: 9223372036854775808\n",
       "yaml: line 2: cannot unmarshal !!scalar `9223372036854775808` into int64"},
      {"certificates:\n  - installations:\n      - type: [a, b]\n",
       "yaml: line 3: cannot unmarshal !!seq into string"},
      {"certificates:\n  - installations:\n      - config:\n          reload: {a: 1}\n",
       "yaml: line 4: cannot unmarshal !!map into string"},
      {"certificates:\n  - installations:\n      - config: {a: 1, a: 2}\n",
       "yaml: line 3: mapping key \"a\" already defined at line 3"},
      {"certificates: 5\n", "yaml: line 1: cannot unmarshal !!scalar `5` into []config.CertificateConfig"},
      {"- a\n- b\n", "yaml: line 1: cannot unmarshal !!seq into config.CertificatesConfig"},
      {"certificates: [1,\n", "yaml: line 2: end of sequence flow not found"},
      {"certificates:\n  - id: 1\n    key_type: rsa-1024\n",
       "yaml: line 3: unknown key_type \"rsa-1024\" (known: rsa-2048, rsa-3072, rsa-4096, ec-p256, ec-p384)"},
      {"certificates:\n  - {id: 1, key_type: EC-P256}\n",
       "yaml: line 2: unknown key_type \"EC-P256\" (known: rsa-2048, rsa-3072, rsa-4096, ec-p256, ec-p384)"},
      {"certificates:\n  - {id: 1, key_type: [ec-p256]}\n",
       "yaml: line 2: cannot unmarshal !!seq into string"},
      {"certificates:\n  - {id: 1, reuse_key: maybe}\n",
       "yaml: line 2: cannot unmarshal !!scalar `maybe` into bool"},
      {"certificates:\n  - {id: 1, reuse_key: \"true\"}\n",
       "yaml: line 2: cannot unmarshal !!str `true` into bool"},
  };
  for (const auto& c : cases) {
    auto r = LoadText(c.yaml);
    // This must stop the test, since the next line reads an error that a successful result does
    // not have. A wrong message only marks its case, and the rest still run.
    ASSERT_FALSE(r) << c.yaml;
    EXPECT_EQ(r.error().Message(), c.want) << c.yaml;
  }
  // A file that cannot be opened is reported with its path and without the "yaml:" prefix of the
  // parse errors.
  auto missing = LoadCertificatesConfig("/nonexistent/certificates.yaml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open /nonexistent/certificates.yaml: no such file or directory");
}

// The key of a certificate's signing requests: absent, the default (no
// key_type, a new key each time).
TEST(CertificatesConfigTest, KeyTypeAndReuseKey) {
  auto cfg = LoadText(
      "certificates:\n"
      "  - id: 1\n"
      "  - {id: 2, key_type: ec-p384, reuse_key: true}\n"
      "  - {id: 3, key_type: rsa-4096, reuse_key: false}\n"
      "  - {id: 4, key_type: , reuse_key: }\n");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  ASSERT_EQ(cfg->Certificates.size(), 4u);
  // Entry 4 writes both keys with no value, which must equal leaving them out as entry 1 does.
  const std::pair<std::string, bool> want[] = {
      {"", false}, {"ec-p384", true}, {"rsa-4096", false}, {"", false}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(cfg->Certificates[i].KeyType, want[i].first) << i;
    EXPECT_EQ(cfg->Certificates[i].ReuseKey, want[i].second) << i;
  }
  Outline outline;
  ASSERT_TRUE(
      ParseCertificatesConfig("certificates:\n  - {id: 2, key_type: ec-p256, reuse_key: true}\n", &outline));
  EXPECT_TRUE(outline.certificates.at(0).unknown.empty()) << "key_type and reuse_key are keys of the record";
}

TEST(CertificatesConfigTest, LookupTakesTheFirstEntry) {
  testing::TempDir dir;
  testing::WriteFile(dir / "c.yaml",
                     "certificates:\n  - id: 5\n    installations: [{id: first}]\n"
                     "  - id: 5\n    installations: [{id: second}]\n");
  // Loads the table that GetCertificateConfig reads. ID 5 is listed twice, and the earlier entry
  // must win.
  ASSERT_TRUE(InitCertificatesConfig((dir / "c.yaml").string()));
  const CertificateConfig* c = GetCertificateConfig(5);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Installations.at(0).ID, "first");
  // An ID that is not listed gives a null pointer, which callers have to check.
  EXPECT_EQ(GetCertificateConfig(6), nullptr);
  ASSERT_FALSE(InitCertificatesConfig((dir / "missing.yaml").string()));
  EXPECT_NE(GetCertificateConfig(5), nullptr) << "a failed load leaves the targets as they were";
  testing::WriteFile(dir / "empty.yaml", "");
  // Unlike the failed load above, an empty file loads successfully and so replaces the table with
  // an empty one. As the last step it also leaves no entries behind for whatever runs next in this
  // process.
  ASSERT_TRUE(InitCertificatesConfig((dir / "empty.yaml").string()));
  EXPECT_EQ(GetCertificateConfig(5), nullptr);
}

}  // namespace
}  // namespace quendril::config
