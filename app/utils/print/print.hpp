#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quendril {

// How much a line matters. The values are syslog's priorities, which the
// journal takes from a "<N>" in front of each line it reads from a stream.
enum class Level { Error = 3, Warning = 4, Info = 6 };

// The level a LOG_LEVEL value names ("error", "warning" or "info"), or none.
std::optional<Level> LevelNamed(std::string_view name);

// The names LevelNamed knows, for a message that refuses another.
inline constexpr std::string_view kLevelNames = "error, warning or info";

// From now on, lines of a level less important than `least` are not written.
// Until it is called every line is: the commands an operator runs print all
// they have to say, whatever LOG_LEVEL holds.
void SetLeastShown(Level least);

// From now on, the journal's stream is the one `stream` names
// ("DEVICE:INODE", JOURNAL_STREAM as the service manager sets it); a text of
// another form names none. Start-up sets it from its settings; until then no
// descriptor is the journal.
void SetJournalStream(std::string_view stream);

// Whether the file descriptor is the journal's stream.
bool IsJournal(int fd);

// Writes the text to standard output in one write, so that lines printed by the
// task loop and the heartbeat never mix within a line. When standard output is
// the journal, each line of the text (a record of several lines too) starts
// with the level's "<N>"; elsewhere the bytes are the text's.
void Print(std::string_view text, Level level = Level::Info);

// The same on standard error, where a line is a problem unless it says otherwise.
void PrintError(std::string_view text, Level level = Level::Error);

// The sign in front of a warning to a person, and beside what `status` marks.
inline constexpr std::string_view kWarningSign = "\xE2\x9A\xA0\xEF\xB8\x8F";

// A count and its unit, the unit in the plural unless the count is 1 ("1 day",
// "0 days", "3 days").
std::string Counted(long long n, std::string_view unit);

// The text with every control character written as an escape (\n, \t, \x1b,
// \u009b) and every byte that is not UTF-8 as \xNN, so that a value from the
// server can neither start a line of its own in the output or the journal nor
// drive the terminal. Characters that reorder text or break lines outside the
// terminal (U+202A–U+202E, U+2066–U+2069, U+2028, U+2029) are escaped as \uNNNN.
// Printable text, non-ASCII letters and backslashes included, comes back
// unchanged.
std::string Escaped(std::string_view text);

// Escaped, but for one line break that ends the text, which stays: it starts
// no line of its own (the task's error line shows an error text that ends
// with one as it stands).
std::string EscapedEndingBreakKept(std::string_view text);

// The end of what a program printed, fit to end a one-line message (a
// report, a journal line): at most the last `limit` bytes of it, from the
// first line that starts within them (or the first whole character), trailing
// line breaks and blanks dropped, its lines joined by " | ", each Escaped.
std::string OutputLine(std::string_view output, size_t limit);

// How Escaped writes the character `c` (\x1b, \t, \u009b), or empty when it
// shows it as it is: for other formats that must keep the same characters
// from a terminal.
std::string EscapeOf(char32_t c);

// The text of a file that is shown whole: its line breaks ("\n" and "\r\n")
// are kept when it is PEM (BEGIN and END lines, base64, blank lines; cut short
// or not), and escaped like any other control character when it is anything
// else, which could otherwise bring lines of its own.
std::string EscapedFileText(std::string_view text);

}  // namespace quendril
