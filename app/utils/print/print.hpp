#pragma once

#include <string>
#include <string_view>

namespace quendril {

// Writes the text to standard output in one write, so that lines printed by the
// task loop and the heartbeat never mix within a line.
void Print(std::string_view text);

// The same on standard error.
void PrintError(std::string_view text);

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
