#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/utils/print/print.hpp"

namespace quendril::testing {

// A fresh directory under the system's temporary directory, removed when the
// test passed and kept (and named on standard error) when it failed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

std::string ReadFile(const std::filesystem::path& path);
// The lines of a text, without their line breaks; a last line without one counts.
std::vector<std::string> SplitLines(const std::string& text);
// Writes the file, creating its parent directories; mode applies to the file.
void WriteFile(const std::filesystem::path& path, const std::string& content, unsigned mode = 0644);
// Writes an executable shell script.
void WriteScript(const std::filesystem::path& path, const std::string& body);
unsigned FileMode(const std::filesystem::path& path);

// A TCP port on 127.0.0.1 that nothing listened on a moment ago, for a server
// a test starts; throws when the system gives none.
int FreePort();

// A process that still exists and is not a zombie (a daemon's zombie is
// reaped by init, not by the test).
bool Alive(pid_t pid);

// Asks `pid` to end (SIGTERM), waits up to `grace` for it to go, then kills it:
// a server's master stops its workers before it ends, which a SIGKILL at once
// would leave running.
void Terminate(pid_t pid, std::chrono::milliseconds grace);

// Sets an environment variable for the life of the object and puts back the old value.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value);  // nullptr unsets
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_;
  std::string old_;
};

// "DEVICE:INODE" of the file at `path` (links followed, so /proc/self/fd/N
// names what a descriptor is open on), as the service manager writes
// JOURNAL_STREAM for the stream it hands a service.
std::string StreamId(const std::filesystem::path& path);

// Makes file descriptor `fd`, as it is now open, the journal stream for the
// life of the object, as start-up does when JOURNAL_STREAM names it.
class AsJournal {
 public:
  explicit AsJournal(int fd);
  ~AsJournal();
  AsJournal(const AsJournal&) = delete;
  AsJournal& operator=(const AsJournal&) = delete;
};

// Makes `path` where programs are looked for, and the PATH they get, for the
// life of the object (as start-up does with PATH), then puts back the old one.
// The test programs start with the PATH they were started with.
class ScopedSearchPath {
 public:
  explicit ScopedSearchPath(std::optional<std::string> path);
  ~ScopedSearchPath();
  ScopedSearchPath(const ScopedSearchPath&) = delete;
  ScopedSearchPath& operator=(const ScopedSearchPath&) = delete;

 private:
  std::optional<std::string> old_;
};

// Holds back the lines below `least` for the life of the object, as LOG_LEVEL
// does in the running agent; then every line is written again.
class LeastShown {
 public:
  explicit LeastShown(Level least) { SetLeastShown(least); }
  ~LeastShown() { SetLeastShown(Level::Info); }
  LeastShown(const LeastShown&) = delete;
  LeastShown& operator=(const LeastShown&) = delete;
};

// Captures what the process writes to a file descriptor while alive.
class CaptureOutput {
 public:
  explicit CaptureOutput(int fd);
  ~CaptureOutput();
  CaptureOutput(const CaptureOutput&) = delete;
  CaptureOutput& operator=(const CaptureOutput&) = delete;
  std::string Take();  // stops capturing and returns what was written

 private:
  int fd_;
  int saved_ = -1;
  std::filesystem::path file_;
  bool done_ = false;
  std::string text_;
};

// A small tmpfs mounted over `dir` (created when missing) for the life of the
// object, so that a test can fill a disk. Mounting needs root: without it
// Mounted() is false and Why() says so, for the test to skip with.
class SmallDisk {
 public:
  SmallDisk(const std::filesystem::path& dir, size_t bytes);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool Mounted() const { return mounted_; }
  const std::string& Why() const { return why_; }
  // Fills what is left of the disk with one file; removing it makes room again.
  void Fill(const std::filesystem::path& file) const;

 private:
  std::filesystem::path dir_;
  bool mounted_ = false;
  std::string why_;
};

// Standard output (file descriptor 1) and standard error (2).
class CaptureStdout : public CaptureOutput {
 public:
  CaptureStdout() : CaptureOutput(1) {}
};
class CaptureStderr : public CaptureOutput {
 public:
  CaptureStderr() : CaptureOutput(2) {}
};

}  // namespace quendril::testing
