#include "app/metrics/metrics.hpp"

#include <fmt/format.h>

#include <cmath>

#include "app/utils/print/print.hpp"
#include "app/utils/utf8/utf8.hpp"

namespace quendril::metrics {
namespace {

// Text as the format carries it: backslash and line feed escaped (and the
// double quote, in a label value); invalid UTF-8, which a scraper refuses, as
// U+FFFD. Other characters that Escaped keeps from a terminal (control and
// bidi characters, which a common name from the server may hold) are written
// in its form, their backslash escaped in turn: the format knows no escape of
// its own for them, and `status --prometheus` prints to a terminal.
std::string escaped(std::string_view text, bool quoted) {
  std::string out;
  while (!text.empty()) {
    utf8::Rune r = utf8::Decode(text);
    if (r.value == utf8::kInvalid) {
      out += "\xEF\xBF\xBD";
    } else if (r.value == '\\') {
      out += "\\\\";
    } else if (r.value == '"' && quoted) {
      out += "\\\"";
    } else if (r.value == '\n') {
      out += "\\n";
    } else if (std::string e = EscapeOf(r.value); !e.empty()) {
      for (char c : e) {
        if (c == '\\') out += '\\';
        out += c;
      }
    } else {
      out.append(text.substr(0, r.width));
    }
    text.remove_prefix(r.width);
  }
  return out;
}

std::string number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}

}  // namespace

std::string Text(const std::vector<Family>& families) {
  std::string out;
  for (const Family& f : families) {
    if (f.samples.empty()) continue;
    out += "# HELP " + f.name + " " + escaped(f.help, false) + "\n";
    out += "# TYPE " + f.name + " " + f.type + "\n";
    for (const Sample& s : f.samples) {
      out += f.name;
      if (!s.labels.empty()) {
        out += '{';
        for (size_t i = 0; i < s.labels.size(); ++i) {
          if (i > 0) out += ',';
          out += s.labels[i].first + "=\"" + escaped(s.labels[i].second, true) + "\"";
        }
        out += '}';
      }
      out += " " + number(s.value) + "\n";
    }
  }
  return out;
}

double Seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

double Seconds(std::chrono::sys_seconds t) { return static_cast<double>(t.time_since_epoch().count()); }

Recorder::Recorder(Deps deps) : deps_(std::move(deps)) {
  started_ = std::floor(Seconds(deps_.now()));
  for (const std::string& type : deps_.taskTypes) {
    for (std::string_view status : kTaskStatuses) tasks_[{type, std::string(status)}] = 0;
  }
}

void Recorder::Polled(bool ok) {
  {
    std::lock_guard lock(mu_);
    if (ok) {
      lastPoll_ = Seconds(deps_.now());
    } else {
      ++exchangeErrors_[task::Endpoint::GetTask];
    }
  }
  changed();
}

void Recorder::Reported(bool ok) {
  if (ok) return;  // the task's own count is what changed, and TaskDone tells it
  {
    std::lock_guard lock(mu_);
    ++exchangeErrors_[task::Endpoint::Report];
  }
  changed();
}

void Recorder::HeartbeatSent(bool ok) {
  {
    std::lock_guard lock(mu_);
    if (ok) {
      lastBeat_ = Seconds(deps_.now());
    } else {
      ++exchangeErrors_[task::Endpoint::Heartbeat];
    }
  }
  changed();
}

void Recorder::ExchangeFailed(task::Endpoint endpoint) {
  {
    std::lock_guard lock(mu_);
    ++exchangeErrors_[endpoint];
  }
  changed();
}

void Recorder::TaskDone(const std::string& type, const std::string& status) {
  {
    std::lock_guard lock(mu_);
    ++tasks_[{type, status}];
  }
  changed();
}

std::vector<Family> Recorder::Families() const {
  std::lock_guard lock(mu_);
  std::vector<Family> out;
  out.push_back({"quendril_agent_info",
                 "The running agent's version.",
                 "gauge",
                 {{{{"version", QUENDRIL_VERSION}}, 1}}});
  out.push_back({"quendril_agent_start_time_seconds",
                 "When the agent started, in seconds since the epoch.",
                 "gauge",
                 {{{}, started_}}});
  out.push_back({"quendril_agent_last_poll_success_timestamp_seconds",
                 "When a poll for a task last succeeded (0: not yet).",
                 "gauge",
                 {{{}, lastPoll_}}});
  out.push_back({"quendril_agent_last_heartbeat_success_timestamp_seconds",
                 "When a heartbeat was last accepted (0: not yet).",
                 "gauge",
                 {{{}, lastBeat_}}});
  Family errors{"quendril_agent_exchange_errors_total",
                "Exchanges with the server that failed, by endpoint.",
                "counter",
                {}};
  // The endpoints always named, so that a rate over them starts at zero.
  for (const task::EndpointRow& endpoint : task::kEndpoints) {
    auto it = exchangeErrors_.find(endpoint.endpoint);
    errors.samples.push_back({{{"endpoint", std::string(endpoint.name)}},
                              static_cast<double>(it == exchangeErrors_.end() ? 0 : it->second)});
  }
  out.push_back(std::move(errors));
  Family tasks{
      "quendril_agent_tasks_total", "Tasks carried out, by type and reported status.", "counter", {}};
  for (const auto& [key, count] : tasks_) {
    tasks.samples.push_back({{{"type", key.first}, {"status", key.second}}, static_cast<double>(count)});
  }
  out.push_back(std::move(tasks));
  return out;
}

void Recorder::changed() {
  {
    std::lock_guard lock(mu_);
    const auto now = deps_.monotonic();
    if (wrote_ && now - lastWrite_ < kWriteInterval) return;  // the next event after the interval writes it
    wrote_ = true;
    lastWrite_ = now;
  }
  std::lock_guard lock(writing_);
  if (closed_) return;
  std::vector<Family> all = deps_.host ? deps_.host() : std::vector<Family>{};
  std::vector<Family> own = Families();
  all.insert(all.end(), own.begin(), own.end());
  auto written = deps_.write(Text(all));
  if (written) {
    lastError_.clear();
  } else if (written.error().Message() != lastError_) {
    lastError_ = written.error().Message();
    if (deps_.failed) deps_.failed(written.error());
  }
}

void Recorder::Close() {
  std::lock_guard lock(writing_);
  closed_ = true;
}

}  // namespace quendril::metrics
