/*
 * Writes tagged log lines to a sink or standard output and passes log entries and notices to the
 * UI as events. Open builds one shared State that each copy of the handle points to, and the
 * marker file decides whether logging starts switched on. A line goes through write, which takes a
 * snapshot under the lock and then does its output and event without it. Events need a context
 * from SetContext; before that they are dropped.
 */
#include "applog/applog.h"

#include <cstdio>
#include <optional>
#include <shared_mutex>

#include "core/files.h"
#include "core/paths.h"

namespace norvane::applog {

// Open sets marker and sink before any handle is given out, so they are read without a lock; mu
// guards ctx and enabled.
struct Log::State {
  std::filesystem::path marker;
  Sink sink;
  mutable std::shared_mutex mu;
  std::optional<core::AppContext> ctx;
  bool enabled = false;

  void output(std::string_view line) const {
    if (sink) {
      sink(line);
      return;
    }
    // The view need not end in a zero byte, so its length is passed; the flush shows each line at
    // once even when output is buffered.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  std::optional<core::AppContext> context() const {
    std::shared_lock lk(mu);
    return ctx;
  }
};

namespace {

std::string clockText() {
  auto t = core::now();
  auto l = core::toLocal(t);
  // Whole milliseconds, cut rather than rounded: 42,999,999 nanoseconds gives ".042".
  return fmt::format("{:02}:{:02}:{:02}.{:03}", l.hour, l.minute, l.second, l.nanosecond / 1'000'000);
}

}  // namespace

void to_json(nlohmann::json& j, const Entry& e) {
  j = nlohmann::json{{"time", e.Time}, {"level", e.Level}, {"tag", e.Tag}, {"message", e.Message}};
}

Log Log::Open(const std::filesystem::path& home, Sink sink) {
  Log log;
  log.state_ = std::make_shared<State>();
  log.state_->marker = home / ".norvane" / "debug-logging";
  log.state_->sink = std::move(sink);
  std::error_code ec;
  // With the error code form a marker that can't be examined leaves the log off instead of
  // throwing.
  log.state_->enabled = std::filesystem::exists(log.state_->marker, ec);
  return log;
}

void Log::SetContext(const core::AppContext& ctx) const {
  if (!state_) return;
  std::unique_lock lk(state_->mu);
  state_->ctx = ctx;
}

std::string Log::MarkerPath() const {
  return state_ ? core::pathToUtf8(state_->marker) : std::string();
}

// The switch takes effect in memory first; a marker that can't be written or removed is not
// reported, so the choice then holds for this run alone.
void Log::SetEnabled(bool on) const {
  if (!state_) return;
  {
    std::unique_lock lk(state_->mu);
    state_->enabled = on;
  }
  const std::filesystem::path& marker = state_->marker;
  if (on) {
    if (core::makeDirs(marker.parent_path(), std::filesystem::perms(0700)))
      (void)core::writeFileAtomic(marker, "1", std::filesystem::perms(0600));
  } else {
    std::error_code ec;
    std::filesystem::remove(marker, ec);
  }
}

bool Log::IsEnabled() const {
  if (!state_) return false;
  std::shared_lock lk(state_->mu);
  return state_->enabled;
}

void Log::write(std::string_view level, std::string_view tag, std::string message) const {
  if (!state_) return;
  std::optional<core::AppContext> ctx;
  bool enabled;
  {
    // Copies are taken so that neither the sink nor the UI is called with the lock held.
    std::shared_lock lk(state_->mu);
    ctx = state_->ctx;
    enabled = state_->enabled;
  }
  // Errors are put out even when the log is off, but the event below still needs it on.
  if (level != "error" && !enabled) return;
  std::string line;
  if (level == "info")
    line = fmt::format("[{}] {}\n", tag, message);
  else if (level == "warn")
    line = fmt::format("[{}] WARN: {}\n", tag, message);
  else
    line = fmt::format("[{}] ERROR: {}\n", tag, message);
  state_->output(line);
  if (enabled && ctx) {
    Entry e{clockText(), std::string(level), std::string(tag), std::move(message)};
    ctx->Emit("log:entry", e);
  }
}

void Log::ToastWithOptions(const std::string& id, const std::string& message, bool loading, bool persistent,
                           int64_t deadlineMillis) const {
  if (!state_) return;
  auto ctx = state_->context();
  if (!ctx) return;
  ctx->Emit("toast", nlohmann::json{{"id", id},
                                    {"message", message},
                                    {"loading", loading},
                                    {"persistent", persistent},
                                    {"deadline", deadlineMillis}});
}

// Shown as loading and not persistent, with the deadline as Unix milliseconds: 1,700,000,000
// seconds becomes 1700000000000.
void Log::ToastWithDeadline(const std::string& id, const std::string& message, core::SysTime deadline) const {
  ToastWithOptions(id, message, true, false, core::unixMillis(deadline));
}

void Log::ToastDismiss(const std::string& id) const {
  if (!state_) return;
  if (auto ctx = state_->context()) ctx->Emit("toast-dismiss", nlohmann::json{{"id", id}});
}

}  // namespace norvane::applog
