#include "applog/applog.h"

#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <shared_mutex>

#include "core/files.h"

namespace norvane::applog {

namespace {

struct Logger {
  std::optional<core::AppContext> ctx;
  bool enabled = false;
  std::filesystem::path marker;
};

std::shared_mutex mu;
std::unique_ptr<Logger> logger;  // null before Init
std::function<void(std::string_view)> testOut;

void output(std::string_view line) {
  if (testOut) {
    testOut(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::string clockText() {
  auto t = core::now();
  auto l = core::toLocal(t);
  return fmt::format("{:02}:{:02}:{:02}.{:03}", l.hour, l.minute, l.second, l.nanosecond / 1'000'000);
}

}  // namespace

void to_json(nlohmann::json& j, const Entry& e) {
  j = nlohmann::json{{"time", e.Time}, {"level", e.Level}, {"tag", e.Tag}, {"message", e.Message}};
}

std::string MarkerPath() {
  std::shared_lock lk(mu);
  return logger ? logger->marker.string() : std::string();
}

void Init(const std::filesystem::path& home) {
  std::filesystem::path marker = home / ".norvane" / "debug-logging";
  std::error_code ec;
  bool on = std::filesystem::exists(marker, ec);
  std::unique_lock lk(mu);
  logger = std::make_unique<Logger>();
  logger->enabled = on;
  logger->marker = std::move(marker);
}

void SetContext(const core::AppContext& ctx) {
  std::unique_lock lk(mu);
  if (logger) logger->ctx = ctx;
}

void SetEnabled(bool on) {
  std::filesystem::path marker;
  {
    std::unique_lock lk(mu);
    if (!logger) return;
    logger->enabled = on;
    marker = logger->marker;
  }
  if (on) {
    if (core::makeDirs(marker.parent_path(), std::filesystem::perms(0700)))
      (void)core::writeFileAtomic(marker, "1", std::filesystem::perms(0600));
  } else {
    std::error_code ec;
    std::filesystem::remove(marker, ec);
  }
}

bool IsEnabled() {
  std::shared_lock lk(mu);
  return logger && logger->enabled;
}

void write(std::string_view level, std::string_view tag, std::string message) {
  std::optional<core::AppContext> ctx;
  bool enabled;
  {
    std::shared_lock lk(mu);
    if (!logger) return;
    ctx = logger->ctx;
    enabled = logger->enabled;
  }
  if (level != "error" && !enabled) return;
  std::string line;
  if (level == "info")
    line = fmt::format("[{}] {}\n", tag, message);
  else if (level == "warn")
    line = fmt::format("[{}] WARN: {}\n", tag, message);
  else
    line = fmt::format("[{}] ERROR: {}\n", tag, message);
  output(line);
  if (enabled && ctx) {
    Entry e{clockText(), std::string(level), std::string(tag), std::move(message)};
    ctx->Emit("log:entry", e);
  }
}

void ToastWithOptions(const std::string& id, const std::string& message, bool loading, bool persistent,
                      int64_t deadlineMillis) {
  std::optional<core::AppContext> ctx;
  {
    std::shared_lock lk(mu);
    if (!logger) return;
    ctx = logger->ctx;
  }
  if (!ctx) return;
  ctx->Emit("toast", nlohmann::json{{"id", id},
                                    {"message", message},
                                    {"loading", loading},
                                    {"persistent", persistent},
                                    {"deadline", deadlineMillis}});
}

void ToastWithDeadline(const std::string& id, const std::string& message, core::SysTime deadline) {
  ToastWithOptions(id, message, true, false, core::unixMillis(deadline));
}

void ToastDismiss(const std::string& id) {
  std::optional<core::AppContext> ctx;
  {
    std::shared_lock lk(mu);
    if (!logger) return;
    ctx = logger->ctx;
  }
  if (ctx) ctx->Emit("toast-dismiss", nlohmann::json{{"id", id}});
}

void SetOutputForTesting(std::function<void(std::string_view)> out) {
  std::unique_lock lk(mu);
  testOut = std::move(out);
}

void ResetForTesting() {
  std::unique_lock lk(mu);
  logger.reset();
}

}  // namespace norvane::applog
