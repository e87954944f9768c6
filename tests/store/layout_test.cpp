#include "app/store/layout.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "app/paths/paths.hpp"
#include "app/store/names.hpp"

namespace quendril::store {
namespace {

// Every path the store hands out, for one directory name; an agent upgraded
// in place must find what the previous one stored.
TEST(StoreLayoutTest, EveryPathUnderData) {
  const std::string old = paths::BaseDir();
  paths::Init("/srv/q");
  const StoreLocation live = LocationOf("intranet_42");
  const StoreLocation backup = BackupLocationOf("intranet_42");
  const SetDirs certs = CertificateSets("intranet_42"), keys = KeySets("intranet_42"),
                csrs = CSRSets("intranet_42");
  struct Case {
    const char* what;
    std::string got, want;
  };
  const std::string d = "/srv/q/data";
  const Case cases[] = {
      {"certificates", CertificatesDir(), d + "/certificates"},
      {"live cert", live.CertFile, d + "/certificates/intranet_42/cert/cert.pem"},
      {"live chain", live.ChainFile, d + "/certificates/intranet_42/cert/chain.pem"},
      {"live full chain", live.FullChainFile, d + "/certificates/intranet_42/cert/fullchain.pem"},
      {"live pfx", live.PFXFile, d + "/certificates/intranet_42/cert/cert.pfx"},
      {"live key", live.PrivateKeyFile, d + "/private/intranet_42/new/key.key"},
      {"live's backup dir", live.BackupDir, d + "/certificates/intranet_42/backup"},
      {"backup cert", backup.CertFile, d + "/certificates/intranet_42/backup/cert.pem"},
      {"backup chain", backup.ChainFile, d + "/certificates/intranet_42/backup/chain.pem"},
      {"backup full chain", backup.FullChainFile, d + "/certificates/intranet_42/backup/fullchain.pem"},
      {"backup pfx", backup.PFXFile, d + "/certificates/intranet_42/backup/cert.pfx"},
      {"previous key", backup.PrivateKeyFile, d + "/private/intranet_42/backup/key.key"},
      {"backup's dir", backup.BackupDir, d + "/certificates/intranet_42/backup"},
      {"certificate sets", certs.LiveDir() + " " + certs.BackupDir() + " " + certs.marker,
       d + "/certificates/intranet_42/cert " + d + "/certificates/intranet_42/backup cert.pem"},
      {"key sets", keys.LiveDir() + " " + keys.BackupDir() + " " + keys.marker,
       d + "/private/intranet_42/new " + d + "/private/intranet_42/backup key.key"},
      {"request sets", csrs.LiveDir() + " " + csrs.BackupDir() + " " + csrs.marker,
       d + "/csr/intranet_42/new " + d + "/csr/intranet_42/backup csr.csr"},
      {"installs", InstallsDir(), d + "/installs"},
      {"installs record", InstallsFile("intranet_42"), d + "/installs/intranet_42.json"},
  };
  paths::Init(old);
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// A directory name read back: status takes any ID after the last "_", restore
// only the names DirName makes. A stray directory must be told apart, not
// taken for another certificate's.
TEST(StoreLayoutTest, NamesReadBack) {
  struct Case {
    const char* dirName;
    std::optional<int64_t> id;  // what status reads
    bool names42;               // whether restore 42 takes it
  };
  const Case cases[] = {
      {"intranet_42", 42, true},
      {"a_b_42", 42, true},  // the last "_" counts
      {"_wc.intranet_42", 42, true},
      {"x_-2", -2, false},
      {"_42", 42, true},      // an empty common name
      {"x_042", 42, false},   // DirName writes no leading zero
      {"x_142", 142, false},  // ends in "42", but not in "_42"
      {"stray", std::nullopt, false},
      {"x_", std::nullopt, false},
      {"x_42a", std::nullopt, false},
      {"x_+42", std::nullopt, false},
      {"x_99999999999999999999", std::nullopt, false},  // out of range
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IdOf(c.dirName), c.id) << c.dirName;
    EXPECT_EQ(NamesID(c.dirName, 42), c.names42) << c.dirName;
  }
  // Made and read back, from a common name and from none.
  for (int64_t id : {int64_t{0}, int64_t{7}, int64_t{-3}, INT64_MAX}) {
    for (const char* commonName : {"*.shop/x", ""}) {
      const std::string name = DirName(commonName, id);
      EXPECT_EQ(IdOf(name), id) << name;
      EXPECT_TRUE(NamesID(name, id)) << name;
    }
  }
}

}  // namespace
}  // namespace quendril::store
