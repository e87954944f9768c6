/*
 * Helpers that give tests files, ports, processes, output capture and a disk that can be filled.
 * The classes act in the constructor and undo it in the destructor, and several change state of
 * the whole process (environment, search path, file descriptors), so two objects of one kind must
 * end in the reverse order of their creation. WriteScript goes through WriteFile, while Alive and
 * CaptureOutput get their text through ReadFile. The search path is set up by a static
 * initializer, before the first test runs.
 */
#include "tests/support/support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "app/bootstrap/bootstrap.hpp"
#include "app/utils/process/process.hpp"

namespace quendril::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "quendril-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  // Outside a running test the pointer is null and the directory is removed. Failed() covers
  // failures recorded so far, so only these keep the directory.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info != nullptr && info->result()->Failed()) {
    std::cerr << "kept test directory " << path_ << "\n";
    return;
  }
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  // "a\nb" gives "a" and "b", "a\n" gives just "a", and an empty text gives no line.
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  // The zeroed address leaves the port 0, which lets the kernel choose one; getsockname then reads
  // the choice back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  if (port == 0) throw std::runtime_error("no free loopback port");
  return port;
}

bool Alive(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The state letter follows the program name, which stands in parentheses and may itself hold
  // spaces or ")". In "12 (a) b) S 1" only the last ")" leads to the "S" two characters on. A
  // process that is gone reads as empty text and counts as not alive.
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

void Terminate(pid_t pid, std::chrono::milliseconds grace) {
  ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (Alive(pid) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the pace of looking
  }
  if (Alive(pid)) ::kill(pid, SIGKILL);
}

// A file that cannot be opened gives an empty string, not an error, and Alive relies on this.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::filesystem::path& path, const std::string& content, unsigned mode) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  {
    // The inner scope closes the stream, so the content is written out before the mode changes.
    // Setting the mode by chmod keeps the umask from narrowing it.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  ::chmod(path.c_str(), mode);
}

void WriteScript(const std::filesystem::path& path, const std::string& body) {
  WriteFile(path, "#!/bin/sh\n" + body, 0755);
}

unsigned FileMode(const std::filesystem::path& path) {
  struct stat st {};
  // 0 also stands for a file that cannot be looked up.
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
  const char* old = std::getenv(name_.c_str());
  // Tells a variable that was unset from one that was empty, so that the destructor unsets the
  // first.
  had_ = old != nullptr;
  if (had_) old_ = old;
  if (value != nullptr) {
    ::setenv(name_.c_str(), value, 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (had_) {
    ::setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

std::string StreamId(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("stat " + path.string() + " failed");
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

AsJournal::AsJournal(int fd) { SetJournalStream(StreamId("/proc/self/fd/" + std::to_string(fd))); }

AsJournal::~AsJournal() { SetJournalStream(""); }

ScopedSearchPath::ScopedSearchPath(std::optional<std::string> path) : old_(process::SearchPath()) {
  process::SetSearchPath(std::move(path));
}

ScopedSearchPath::~ScopedSearchPath() { process::SetSearchPath(std::move(old_)); }

namespace {

// A test program has no start-up of its own: the code under test finds
// programs as the agent would, started where the suite was.
const bool surroundingsApplied = [] {
  bootstrap::ApplySurroundings(config::Read(config::ProcessEnvironment()).surroundings);
  return true;
}();

}  // namespace

CaptureOutput::CaptureOutput(int fd) : fd_(fd) {
  // Text still buffered belongs to the old destination and must leave before the descriptor is
  // switched.
  std::fflush(stdout);
  std::fflush(stderr);
  std::cout.flush();
  std::string tmpl = (std::filesystem::temp_directory_path() / "quendril-output-XXXXXX").string();
  int file = ::mkstemp(tmpl.data());
  file_ = tmpl;
  saved_ = ::dup(fd_);
  ::dup2(file, fd_);
  ::close(file);
}

std::string CaptureOutput::Take() {
  // The destructor calls Take again; the flag keeps the descriptor from being restored twice and
  // returns the same text.
  if (!done_) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::cout.flush();
    ::dup2(saved_, fd_);
    ::close(saved_);
    text_ = ReadFile(file_);
    std::filesystem::remove(file_);
    done_ = true;
  }
  return text_;
}

CaptureOutput::~CaptureOutput() { Take(); }

SmallDisk::SmallDisk(const std::filesystem::path& dir, size_t bytes) : dir_(dir) {
  std::filesystem::create_directories(dir);
  if (::geteuid() != 0) {
    why_ = "mounting a small tmpfs needs root";
    return;
  }
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    why_ = std::string("mount tmpfs: ") + std::strerror(errno);
    return;
  }
  mounted_ = true;
}

SmallDisk::~SmallDisk() {
  // A lazy unmount succeeds even while a file on the disk is still open.
  if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
}

void SmallDisk::Fill(const std::filesystem::path& file) const {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("open " + file.string() + ": " + std::strerror(errno));
  const std::string block(4096, 'x');
  // A short write still counts as progress; the loop ends when a write of the whole block gets
  // nothing in.
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  // The last bytes of the last page.
  while (::write(fd, block.data(), 1) > 0) {
  }
  ::close(fd);
}

}  // namespace quendril::testing
