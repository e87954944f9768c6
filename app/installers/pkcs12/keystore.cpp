#include "app/installers/pkcs12/keystore.hpp"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "app/installers/settings.hpp"
#include "app/pki/pki.hpp"
#include "app/store/datafile.hpp"
#include "app/utils/fd/fd.hpp"
#include "app/utils/file/file.hpp"
#include "app/utils/file/replace.hpp"

namespace quendril::installers::pkcs12 {
namespace {

using pki::Owned;
using Bio = Owned<BIO, BIO_free>;
using Key = Owned<EVP_PKEY, EVP_PKEY_free>;
using Keystore = Owned<PKCS12, PKCS12_free>;
// Frees the certificates as well as the stack; sk_X509_free alone would leak each element.
void freeCertificates(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }
using Certificates = Owned<STACK_OF(X509), freeCertificates>;

// Above the library's default of 2048: Java's own keystores take 10000.
constexpr int kIterations = 10000;
// A password is a line; a larger file is not a password file.
constexpr size_t kPasswordFileLimit = 4096;

// Never prompts: the stored key is not encrypted, and a key that is fails.
int noPassphrase(char*, int, int, void*) { return -1; }

// The BIO reads the caller's bytes in place without copying them, so the text must outlive it.
Bio memory(std::string_view text) { return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))); }

// The password, or why `password_file` cannot give it (the words of `check`).
Result<std::string> readPassword(const std::string& path) {
  if (!PathUsable(path)) return Fail(Error("password_file must be a path without a NUL byte"));
  // Reached as a target's file is, not blocking, and through no link that a
  // local user made: theirs could lead to a root-only file whose first line
  // would become the keystore's password.
  auto placed = file::OpenPlaced(path);
  if (!placed) {
    const Error& e = placed.error();
    return Fail(
        Error("password_file cannot be read (" + (e.Code() != 0 ? ErrnoText(e.Code()) : e.Message()) + ")"));
  }
  const struct stat& st = placed->st;
  if (!S_ISREG(st.st_mode)) return Fail(Error("password_file must be a regular file"));
  // Where others can write, a file of theirs, or a second name of someone
  // else's, could stand in for the operator's.
  if (placed->othersMayWrite && ((st.st_uid != 0 && st.st_uid != ::geteuid()) || st.st_nlink > 1)) {
    return Fail(
        Errorf("password_file must belong to root or the agent's user and have one name, as others can write "
               "to its directory (it is owned by {} (uid {}){})",
               file::OwnerName(st.st_uid), st.st_uid, st.st_nlink > 1 ? " and has other names" : ""));
  }
  if ((st.st_mode & (S_IROTH | S_IWOTH)) != 0) {
    return Fail(Errorf("password_file must give others no access (it has mode {:04o}: chmod o-rw it)",
                       st.st_mode & 07777));
  }
  std::string text;
  char buf[1024];
  for (;;) {
    ssize_t n = ::read(placed->fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error("password_file cannot be read (" + ErrnoText(errno) + ")"));
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kPasswordFileLimit)
      return Fail(Error("password_file must hold one line, the password"));
  }
  std::string password = text.substr(0, text.find('\n'));
  if (!password.empty() && password.back() == '\r') password.pop_back();
  if (password.empty()) return Fail(Error("password_file's first line, the password, is empty"));
  if (password.find('\0') != std::string::npos)
    return Fail(Error("password_file's password holds a NUL byte"));
  return password;
}

Result<std::string> password(const config::Installation& target) {
  const std::string path = Setting(target, keys::kPasswordFile);
  auto pass = readPassword(path);
  if (!pass) return Fail(Error(pass.error().Message() + ", not \"" + path + "\""));
  return pass;
}

// What the keystore is made of, read from the store.
struct Material {
  Key key;
  pki::Certificate cert;
  Certificates chain;
};

Result<std::string> readStored(const std::string& path, std::string_view name, std::string_view unavailable) {
  if (path.empty()) return Fail(Error(std::string(unavailable)));
  auto text = store::ReadDataFile(path);
  if (!text) return Fail(Error::Prefixed("read " + std::string(name) + ": ", text.error()));
  return text;
}

// All three paths must be set, the chain's too, although the chain file itself may be empty.
Result<Material> material(const store::StoreLocation& location) {
  auto keyPem = readStored(location.PrivateKeyFile, "private key", "private key is not available");
  if (!keyPem) return Fail(keyPem.error());
  auto certPem = readStored(location.CertFile, "certificate", "certificate is not available");
  if (!certPem) return Fail(certPem.error());
  auto chainPem = readStored(location.ChainFile, "chain", "chain is not available");
  if (!chainPem) return Fail(chainPem.error());

  Material m;
  Bio keyIn = memory(*keyPem);
  // A BIO that could not be made leaves the key null, so both failures end in the check below.
  m.key.reset(keyIn ? PEM_read_bio_PrivateKey(keyIn.get(), nullptr, noPassphrase, nullptr) : nullptr);
  if (!m.key) return Fail(Error("read private key: " + pki::LastReason()));
  auto cert = pki::FirstCertificate(*certPem);
  if (!cert) return Fail(Error::Prefixed("read certificate: ", cert.error()));
  m.cert = std::move(*cert);
  m.chain.reset(sk_X509_new_null());
  if (!m.chain) return Fail(Error("read chain: " + pki::LastReason()));
  // Every certificate of the chain file; an empty file is a chain of none.
  Bio chainIn = memory(*chainPem);
  while (chainIn) {
    X509* next = PEM_read_bio_X509(chainIn.get(), nullptr, noPassphrase, nullptr);
    if (next == nullptr) break;
    // The stack takes ownership only when the push succeeds; after a failed one the certificate is
    // still ours to free.
    if (sk_X509_push(m.chain.get(), next) == 0) {
      X509_free(next);
      return Fail(Error("read chain: " + pki::LastReason()));
    }
  }
  pki::LastReason();  // the end of the text, which is not a failure
  // Compares the certificate's public key with that of the private key, so a mismatched pair is an
  // error for Content and Holds alike.
  if (X509_check_private_key(m.cert.get(), m.key.get()) != 1) {
    pki::LastReason();
    return Fail(Error("the private key does not belong to the certificate"));
  }
  return m;
}

Result<std::string> alias(const config::Installation& target, const X509* cert) {
  std::string name = Setting(target, keys::kAlias);
  if (name.empty()) name = pki::CommonName(cert);
  if (name.empty()) return Fail(Error("the certificate has no common name to name its entry by: set alias"));
  return name;
}

}  // namespace

std::string PasswordFileProblem(const std::string& path) {
  auto pass = readPassword(path);
  return pass ? "" : pass.error().Message();
}

Result<std::string> Content(const store::StoreLocation& location, const config::Installation& target) {
  auto pass = password(target);
  if (!pass) return Fail(pass.error());
  auto m = material(location);
  if (!m) return Fail(m.error());
  auto name = alias(target, m->cert.get());
  if (!name) return Fail(name.error());

  // NID_aes_256_cbc as the encryption of both bags asks for PBES2 with PBKDF2;
  // the MAC is added apart, since the library's own choice for it is SHA-1.
  Keystore p12(PKCS12_create(pass->c_str(), name->c_str(), m->key.get(), m->cert.get(), m->chain.get(),
                             NID_aes_256_cbc, NID_aes_256_cbc, kIterations, -1, 0));
  if (!p12) return Fail(Error("make keystore: " + pki::FirstError()));
  // PKCS12_create was given -1 as its MAC iteration count and so added none. The null salt of
  // length 0 makes OpenSSL generate a random one, and -1 has it measure the password itself.
  if (PKCS12_set_mac(p12.get(), pass->c_str(), -1, nullptr, 0, kIterations, EVP_sha256()) != 1)
    return Fail(Error("make keystore: " + pki::FirstError()));
  // With a null output this only measures the encoding, so the string can be sized before the
  // second call writes into it.
  const int size = i2d_PKCS12(p12.get(), nullptr);
  if (size <= 0) return Fail(Error("make keystore: " + pki::FirstError()));
  std::string der(static_cast<size_t>(size), '\0');
  // i2d_PKCS12 moves the pointer it is given past the bytes written, hence a separate variable.
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_PKCS12(p12.get(), &out) != size) return Fail(Error("make keystore: " + pki::FirstError()));
  return der;
}

Result<bool> Holds(std::string_view held, const store::StoreLocation& location,
                   const config::Installation& target) {
  // An error means that the expected content could not be established; false means that it was,
  // and that the held bytes differ.
  auto pass = password(target);
  if (!pass) return Fail(pass.error());
  auto m = material(location);
  if (!m) return Fail(m.error());
  auto name = alias(target, m->cert.get());
  if (!name) return Fail(name.error());

  const auto* in = reinterpret_cast<const unsigned char*>(held.data());
  Keystore p12(d2i_PKCS12(nullptr, &in, static_cast<long>(held.size())));
  // Not a keystore, or one locked with another password: not what this target installs.
  if (!p12 || PKCS12_verify_mac(p12.get(), pass->c_str(), -1) != 1) {
    pki::LastReason();
    return false;
  }
  EVP_PKEY* rawKey = nullptr;
  X509* rawCert = nullptr;
  STACK_OF(X509)* rawChain = nullptr;
  const bool parsed = PKCS12_parse(p12.get(), pass->c_str(), &rawKey, &rawCert, &rawChain) == 1;
  // The raw pointers get owners before any return, so whatever the parse handed out is freed on
  // each path.
  Key key(rawKey);
  pki::Certificate cert(rawCert);
  Certificates chain(rawChain);
  if (!parsed || !key || !cert) {
    pki::LastReason();
    return false;
  }
  int aliasLength = 0;
  // PKCS12_parse passes the entry's friendly name on as the certificate's alias. It comes with a
  // length and is compared by that.
  const unsigned char* heldAlias = X509_alias_get0(cert.get(), &aliasLength);
  if (heldAlias == nullptr ||
      std::string_view(reinterpret_cast<const char*>(heldAlias), static_cast<size_t>(aliasLength)) != *name) {
    return false;
  }
  // EVP_PKEY_eq can also return negative values, for differing key types for instance, so only 1
  // counts as equal.
  if (EVP_PKEY_eq(key.get(), m->key.get()) != 1 || !pki::Same(cert.get(), m->cert.get())) {
    pki::LastReason();
    return false;
  }
  // A null chain counts as 0, since sk_X509_num would give -1 for it and never equal an empty
  // stored chain.
  const int count = chain ? sk_X509_num(chain.get()) : 0;
  if (count != sk_X509_num(m->chain.get())) return false;
  // The order does not matter: a held chain B, A matches a stored A, B. As the sizes are equal by
  // now, count bounds both loops.
  for (int i = 0; i < count; ++i) {
    const X509* one = sk_X509_value(chain.get(), i);
    bool stored = false;
    for (int j = 0; j < count && !stored; ++j) stored = pki::Same(one, sk_X509_value(m->chain.get(), j));
    if (!stored) return false;
  }
  return true;
}

}  // namespace quendril::installers::pkcs12
