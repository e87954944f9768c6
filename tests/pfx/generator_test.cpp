/*
 * Runs Generate against a scripted openssl, which records its arguments or fails, and against the
 * real one, whose bundles are read back. The scripted tests point the search path at a folder of
 * their own, so what they check is the command line and how a failure is reported. The others
 * leave the search path alone and need a working openssl on the machine. They check the bundle's
 * content, down to the key inside it.
 */
#include "app/pfx/generator.hpp"

#include <gtest/gtest.h>

#include "tests/store/store_fixture.hpp"

namespace quendril::pfx {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
using testing::WriteScript;

// Turns a result into text, so that a failed comparison prints the error's message and not just
// false.
std::string errorText(const Result<void>& r) { return r ? "<none>" : r.error().Message(); }

TEST(PfxGenerateTest, ChainIsPassedOnlyWhenItsPathCanBeRead) {
  TempDir dir;
  // The fake writes each argument in brackets, so a lost or merged one shows.
  WriteScript(dir / "bin/openssl",
              "for a in \"$@\"; do printf '[%s]' \"$a\"; done > " + (dir / "args").string() + "\n");
  WriteFile(dir / "chain.pem", "chain");
  fs::create_directories(dir / "chaindir");
  // The target is never made: the link itself exists, but following it fails, so it must count as
  // unreadable.
  fs::create_symlink(dir / "gone", dir / "dangling");
  testing::ScopedSearchPath path((dir / "bin").string());

  const std::string ten = "[pkcs12][-export][-out][out.pfx][-inkey][k.key][-in][c.pem][-passout][pass:]";
  struct Case {
    std::string chain;
    std::string want;
  };
  // The comparison is exact, so it holds the order of the ten arguments too. A chain adds two more
  // at the end; a path that leads nowhere adds none and is no error.
  const Case cases[] = {
      {"", ten},
      {(dir / "missing.pem").string(), ten},
      {(dir / "dangling").string(), ten},
      {(dir / "chain.pem").string(), ten + "[-certfile][" + (dir / "chain.pem").string() + "]"},
      {(dir / "chaindir").string(), ten + "[-certfile][" + (dir / "chaindir").string() + "]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chain);
    // The first three rows expect the same text, so a run that never started openssl would pass on
    // the file left by the row before.
    fs::remove(dir / "args");
    EXPECT_EQ(errorText(Generate("c.pem", "k.key", c.chain, "out.pfx")), "<none>");
    EXPECT_EQ(ReadFile(dir / "args"), c.want);
  }
}

TEST(PfxGenerateTest, FailureCarriesTheRunErrorAndOutput) {
  TempDir dir;
  WriteScript(dir / "bin/openssl", "echo 'unable to load certificates'\necho 'more detail' >&2\nexit 2\n");
  struct Case {
    std::string path;
    std::string message;
    std::string cause;
  };
  // The message is the cause, a line break, then the output of both streams. In the second row the
  // folder doesn't exist, so nothing runs and the message ends right after the line break.
  const Case cases[] = {
      {(dir / "bin").string(),
       "failed to generate PFX: exit status 2\nunable to load certificates\nmore detail\n", "exit status 2"},
      {(dir / "empty").string(),
       "failed to generate PFX: exec: \"openssl\": executable file not found in $PATH\n",
       "exec: \"openssl\": executable file not found in $PATH"},
  };
  for (const auto& c : cases) {
    testing::ScopedSearchPath path(c.path);
    auto r = Generate("c.pem", "k.key", "", "out.pfx");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.message);
    // Fatal, because the next line follows the pointer.
    ASSERT_NE(r.error().Cause(), nullptr);
    EXPECT_EQ(r.error().Cause()->Message(), c.cause);
  }
}

TEST(PfxGenerateTest, RealBundleOpensWithTheEmptyPassword) {
  TempDir dir;
  testing::SelfSigned(dir.path(), "intranet");
  // This certificate did not sign the first one; openssl adds what -certfile holds without
  // checking that.
  testing::SelfSigned(dir / "ca", "Issuing CA");
  const std::string pfx = (dir / "cert.pfx").string();
  auto r =
      Generate((dir / "cert.pem").string(), (dir / "key.pem").string(), (dir / "ca/cert.pem").string(), pfx);
  ASSERT_EQ(errorText(r), "<none>");
  std::string certs = testing::OpenSSL({"pkcs12", "-in", pfx, "-passin", "pass:", "-nokeys"});
  EXPECT_NE(certs.find("subject=CN = intranet"), std::string::npos) << certs;
  EXPECT_NE(certs.find("subject=CN = Issuing CA"), std::string::npos) << certs;

  // A chain path that is a directory gets passed on, and openssl refuses it.
  auto bad = Generate((dir / "cert.pem").string(), (dir / "key.pem").string(), dir.str(), pfx);
  // Just the start is compared, since the rest is openssl's own wording.
  EXPECT_TRUE(errorText(bad).starts_with("failed to generate PFX: exit status 1\n")) << errorText(bad);
}

// A bundle holds the key it was given, whatever its kind: the key read back
// from it is the same key, and openssl opens it with the empty password.
TEST(PfxGenerateTest, BundlesEachKindOfKey) {
  TempDir dir;
  testing::SelfSigned(dir / "ca", "Issuing CA");
  const std::pair<const char*, const char*> kinds[] = {
      {"RSA", "rsa_keygen_bits:3072"}, {"EC", "ec_paramgen_curve:P-256"}, {"EC", "ec_paramgen_curve:P-384"}};
  for (const auto& [algorithm, option] : kinds) {
    // Traced by option, as the two EC rows share their algorithm name.
    SCOPED_TRACE(option);
    testing::OpenSSL(
        {"genpkey", "-algorithm", algorithm, "-pkeyopt", option, "-out", (dir / "key.pem").string()});
    // The certificate is made anew from this round's key: openssl refuses to export a key that no
    // given certificate matches.
    testing::OpenSSL({"req", "-x509", "-new", "-key", (dir / "key.pem").string(), "-out",
                      (dir / "cert.pem").string(), "-days", "2", "-subj", "/CN=intranet"});
    const std::string pfx = (dir / "cert.pfx").string();
    // Otherwise the bundle of the previous kind could be read back in place of this one.
    fs::remove(pfx);
    ASSERT_EQ(errorText(Generate((dir / "cert.pem").string(), (dir / "key.pem").string(),
                                 (dir / "ca/cert.pem").string(), pfx)),
              "<none>");
    // With -nodes the key is written unencrypted, so the pkey call below needs no passphrase.
    testing::OpenSSL({"pkcs12", "-in", pfx, "-passin", "pass:", "-nocerts", "-nodes", "-out",
                      (dir / "back.pem").string()});
    // The public halves are compared because the private key's file may differ in form, for
    // instance by the attributes that pkcs12 prints before it.
    EXPECT_EQ(testing::OpenSSL({"pkey", "-in", (dir / "back.pem").string(), "-pubout"}),
              testing::OpenSSL({"pkey", "-in", (dir / "key.pem").string(), "-pubout"}));
    const std::string certs = testing::OpenSSL({"pkcs12", "-in", pfx, "-passin", "pass:", "-nokeys"});
    EXPECT_NE(certs.find("subject=CN = Issuing CA"), std::string::npos) << certs;
  }
}

}  // namespace
}  // namespace quendril::pfx
