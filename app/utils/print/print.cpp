#include "app/utils/print/print.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace quendril {

void Print(std::string_view text) {
  std::fflush(stdout);  // anything buffered by stdio goes out first
  while (!text.empty()) {
    ssize_t n = ::write(1, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace quendril
