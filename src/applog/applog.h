#pragma once
// The user-visible application log ("log:entry" events, off unless switched
// on) and in-window notices ("toast", "toast-dismiss").
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/app_context.h"
#include "core/time.h"

namespace norvane::applog {

struct Entry {
  std::string Time;   // "14:05:09.042", local
  std::string Level;  // "info", "warn", "error"
  std::string Tag;
  std::string Message;
};
void to_json(nlohmann::json& j, const Entry& e);

// Makes the logger for the user whose home folder is `home`; the log is on
// when the marker file exists.
void Init(const std::filesystem::path& home);
// From now on events reach the UI.
void SetContext(const core::AppContext& ctx);
void SetEnabled(bool on);
bool IsEnabled();
// The marker file: <home>/.norvane/debug-logging; empty before Init.
std::string MarkerPath();

void write(std::string_view level, std::string_view tag, std::string message);

template <class... Args>
void Info(std::string_view tag, fmt::format_string<Args...> f, Args&&... args) {
  if (!IsEnabled()) return;
  write("info", tag, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void Warn(std::string_view tag, fmt::format_string<Args...> f, Args&&... args) {
  if (!IsEnabled()) return;
  write("warn", tag, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void Error(std::string_view tag, fmt::format_string<Args...> f, Args&&... args) {
  write("error", tag, fmt::format(f, std::forward<Args>(args)...));
}

void ToastWithOptions(const std::string& id, const std::string& message, bool loading, bool persistent,
                      int64_t deadlineMillis);
void ToastWithDeadline(const std::string& id, const std::string& message, core::SysTime deadline);
void ToastDismiss(const std::string& id);

// Tests only: where the log's lines go instead of standard output (an empty
// function restores standard output); and the state before Init.
void SetOutputForTesting(std::function<void(std::string_view)> out);
void ResetForTesting();

}  // namespace norvane::applog
