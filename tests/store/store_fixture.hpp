#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include "app/paths/paths.hpp"
#include "app/utils/process/process.hpp"
#include "tests/support/support.hpp"

namespace quendril::testing {

// A fresh base directory for the agent's data/, with the umask cleared so that
// the permission bits the code asks for are the ones that show on disk. data/
// is there, empty and the agent's own (0700), as the agent's lock leaves it:
// the store refuses to record anything in one that others can write.
class StoreBase : public ::testing::Test {
 protected:
  void SetUp() override {
    oldBase_ = paths::BaseDir();
    paths::Init(base_.str());
    oldMask_ = ::umask(0);
    std::filesystem::create_directory(base_ / "data");
    std::filesystem::permissions(base_ / "data", std::filesystem::perms::owner_all);
  }
  void TearDown() override {
    ::umask(oldMask_);
    paths::Init(oldBase_);
  }
  std::filesystem::path data(const std::string& rel) const { return base_ / ("data/" + rel); }

  TempDir base_;

 private:
  std::string oldBase_;
  mode_t oldMask_ = 0;
};

// What lies under a directory: every file with its content and every
// directory (its path ending in "/", content empty), by path relative to it;
// links are listed as "-> target". Compared whole, it shows a file moved,
// lost, added or left behind under a temporary name. Empty when the directory
// does not exist.
using Tree = std::map<std::string, std::string>;
inline Tree ReadTree(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  Tree tree;
  std::error_code ec;
  if (!fs::exists(root)) return tree;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), root).string();
    if (it->is_symlink()) {
      tree[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      tree[rel + "/"] = "";
    } else {
      tree[rel] = ReadFile(it->path());
    }
  }
  EXPECT_FALSE(ec) << root << ": " << ec.message();
  return tree;
}

// The tree with what lies under `a` and what lies under `b` (both ending in
// "/") exchanged.
inline Tree Swapped(const Tree& tree, const std::string& a, const std::string& b) {
  Tree out;
  for (const auto& [path, content] : tree) {
    if (path.starts_with(a)) {
      out[b + path.substr(a.size())] = content;
    } else if (path.starts_with(b)) {
      out[a + path.substr(b.size())] = content;
    } else {
      out[path] = content;
    }
  }
  return out;
}

// Runs the real openssl and fails the test when it does.
inline std::string OpenSSL(const std::vector<std::string>& args) {
  process::Outcome o = process::Run("openssl", args, {});
  EXPECT_FALSE(o.error.has_value()) << "openssl " << args.front() << ": " << o.error->Message() << "\n"
                                    << o.output;
  return o.output;
}

// A throw-away key and self-signed certificate for `cn` written as key.pem and
// cert.pem into `dir`.
inline void SelfSigned(const std::filesystem::path& dir, const std::string& cn) {
  std::filesystem::create_directories(dir);
  OpenSSL({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", (dir / "key.pem").string(), "-out",
           (dir / "cert.pem").string(), "-days", "2", "-subj", "/CN=" + cn});
}

}  // namespace quendril::testing
