#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "app/config/types.hpp"
#include "app/json/fields.hpp"
#include "app/store/types.hpp"

// What the host holds: the certificates stored under data/, their keys, and
// whether each configured target holds the stored set. Read from the files
// alone; the management server is never asked.
namespace quendril::status {

// Days left under which a certificate is flagged.
inline constexpr int64_t kRenewSoonDays = 14;

struct Target {
  std::string ID;
  std::string Type;
  // "installed": the destination files hold the stored set; "differs": they
  // hold something else; "missing": one of them does not exist; "unknown": it
  // cannot be told from the host's files (IIS, Exchange, an unknown type, an
  // incomplete configuration, a file that cannot be read).
  std::string State;

  template <class Self, class Visit>
  static void Fields(Self& self, Visit&& visit) {
    visit("id", self.ID);
    visit("type", self.Type);
    visit("state", self.State);
  }
};

struct Certificate {
  int64_t ID = 0;
  std::string CommonName;
  std::string Serial;
  std::string NotAfter;  // UTC, as 2027-03-16T05:04:00Z
  int64_t DaysLeft = 0;  // whole days to NotAfter, rounded down; negative once expired
  bool KeyMatches = false;
  std::vector<Target> Targets;

  template <class Self, class Visit>
  static void Fields(Self& self, Visit&& visit) {
    visit("id", self.ID);
    visit("common_name", self.CommonName);
    visit("serial", self.Serial);
    visit("not_after", self.NotAfter);
    visit("days_left", self.DaysLeft);
    visit("key_matches", self.KeyMatches);
    visit("targets", self.Targets);
  }
};

struct Report {
  std::vector<Certificate> Certificates;

  template <class Self, class Visit>
  static void Fields(Self& self, Visit&& visit) {
    visit("certificates", self.Certificates);
  }
};

// One stored certificate as Gather found it.
struct Stored {
  Certificate record;
  std::string dirName;  // under data/certificates
  std::string key;      // "matches", "does not match", "missing" or why it could not be read
};

struct Findings {
  std::vector<Stored> certificates;
  std::vector<std::string> problems;  // what could not be read, one line each, naming the file
};

// The state of one target for the stored set at `location`.
std::string TargetState(const config::Installation& target, const store::StoreLocation& location);

// Every certificate stored under data/certificates (the base directory's), in
// order of ID, with the targets that `targets` lists for its ID (the first
// entry of that ID, as an installation task takes it). A live set without a
// readable certificate is a problem and is left out.
Findings Gather(const config::CertificatesConfig& targets, std::chrono::system_clock::time_point now);

// The report for a terminal: a block per certificate, days left flagged under
// kRenewSoonDays, texts from the files escaped.
std::string Text(const Findings& findings);

// {"certificates":[…]} with the members above, and a line break.
std::string Json(const Findings& findings);

// The `status` command: prints the report (JSON when `json`) on standard
// output and the problems on standard error. Gives the exit status: 0, or 1
// when something could not be read.
int Run(bool json);

}  // namespace quendril::status
