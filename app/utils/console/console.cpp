/*
 * Runs outside programs through process::Run and reduces each outcome to its output and an
 * optional error; it also renders durations, which the time-out message needs. Execute only
 * supplies the default limit, and ExecuteWithTimeout turns the caller's use of the output into a
 * capture mode, a size limit and an overflow rule before both end in the local run. Nothing is
 * kept between calls.
 */
#include "app/utils/console/console.hpp"

#include <cstdint>

#include "app/utils/process/process.hpp"

namespace quendril::console {
namespace {

// Puts the low `prec` digits of v in front of `out` as a fraction, trailing
// zeros dropped (the point too when all are zero); returns v without them.
uint64_t PrependFraction(std::string& out, uint64_t v, int prec) {
  std::string digits;
  bool print = false;
  // Digits come lowest first, so zeros are skipped until the first non-zero one and kept after it:
  // 1050 with prec 3 gives ".05" and returns 1.
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>('0' + v % 10);
    print = print || digit != '0';
    if (print) digits.insert(digits.begin(), digit);
    v /= 10;
  }
  if (print) out.insert(0, "." + digits);
  return v;
}

std::string Join(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += args[i];
  }
  return out;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  // Unsigned, so that the most negative value has a magnitude too.
  uint64_t u = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u == 0) return "0s";
  if (u < 1'000'000'000) {
    int prec;
    if (u < 1'000) {
      prec = 0, out = "ns";
    } else if (u < 1'000'000) {
      prec = 3, out = "\u00b5s";
    } else {
      prec = 6, out = "ms";
    }
    u = PrependFraction(out, u, prec);
    out.insert(0, std::to_string(u));
  } else {
    out = "s";
    // Built from the right: 3723.5 s leaves ".5s" and 3723, then 3 seconds, 2 minutes and 1 hour
    // go in front, giving "1h2m3.5s". Once a larger unit is present, the smaller ones are written
    // even when zero.
    u = PrependFraction(out, u, 9);
    out.insert(0, std::to_string(u % 60));
    u /= 60;
    if (u > 0) {
      out.insert(0, std::to_string(u % 60) + "m");
      u /= 60;
      if (u > 0) out.insert(0, std::to_string(u) + "h");
    }
  }
  if (n < 0) out.insert(0, "-");
  return out;
}

namespace {

CommandResult run(std::chrono::nanoseconds timeout, const std::string& name,
                  const std::vector<std::string>& args, process::Options::Output through, size_t limit,
                  process::Options::Overflow overflow) {
  process::Options options;
  options.output = through;
  options.timeout = timeout;
  options.limit = limit;
  options.overflow = overflow;
  process::Outcome outcome = process::Run(name, args, options);
  // Tested first, so that a time-out gives this message in place of the outcome's own error, and
  // partial output is dropped.
  if (outcome.timedOut) {
    return {"", Errorf("Command timed out after {}: {} {}", FormatDuration(timeout), name, Join(args))};
  }
  // Output goes along even beside an error, so a caller can show what a failed program wrote.
  return {std::move(outcome.output), std::move(outcome.error)};
}

}  // namespace

CommandResult ExecuteWithTimeout(std::chrono::nanoseconds timeout, const std::string& name,
                                 const std::vector<std::string>& args, Output output) {
  if (output == Output::Unread) {
    return run(timeout, name, args, process::Options::Output::Terminal, process::kOutputTailLimit,
               process::Options::Overflow::KeepTail);
  }
  return run(timeout, name, args, process::Options::Output::Capture, process::kParsedOutputLimit,
             process::Options::Overflow::Fail);
}

CommandResult Execute(const std::string& name, const std::vector<std::string>& args, Output output) {
  return ExecuteWithTimeout(DefaultCommandTimeout, name, args, output);
}

}  // namespace quendril::console
