#pragma once

#include <string>
#include <string_view>

#include "app/utils/error/error.hpp"

// What the running process knows of itself: the file it runs from, and how it
// ends when it must end at once.
namespace quendril {

// Whether the " (deleted)" that the kernel appends once the file has been
// removed or replaced stays on the path.
enum class DeletedMark { Keep, Strip };

// The path of the running executable as the kernel records it, symbolic links
// by which it was started resolved. A path the kernel gives only cut short is
// refused (ENAMETOOLONG).
Result<std::string> ExecutablePath(DeletedMark mark);

// Ends the process now, without running static destructors under threads that
// may still be running: stdio's buffers go out first, then `line` (when not
// empty) on standard error in one write.
[[noreturn]] void ExitNow(int status, std::string_view line = {});

}  // namespace quendril
