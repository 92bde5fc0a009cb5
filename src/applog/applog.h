#pragma once
// The user-visible application log ("log:entry" events, off unless switched
// on) and in-window notices ("toast", "toast-dismiss"). The program opens one
// at start-up and hands it to the services that write to it; a service given
// none writes nowhere.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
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

// A handle on one log; copies share it. A default-made handle has no log:
// every call does nothing and IsEnabled is false.
class Log {
 public:
  // Where the lines go instead of standard output (tests).
  using Sink = std::function<void(std::string_view line)>;

  Log() = default;
  // The log of the user whose home folder is `home`: on when the marker file
  // exists there. Lines go to `sink`, standard output when it is empty.
  static Log Open(const std::filesystem::path& home, Sink sink = {});

  // From now on events reach the UI.
  void SetContext(const core::AppContext& ctx) const;
  // Switches the log and keeps the switch for the next start (the marker).
  void SetEnabled(bool on) const;
  bool IsEnabled() const;
  // The marker file: <home>/.norvane/debug-logging; empty without a log.
  std::string MarkerPath() const;

  void write(std::string_view level, std::string_view tag, std::string message) const;

  template <class... Args>
  void Info(std::string_view tag, fmt::format_string<Args...> f, Args&&... args) const {
    if (!IsEnabled()) return;
    write("info", tag, fmt::format(f, std::forward<Args>(args)...));
  }
  template <class... Args>
  void Warn(std::string_view tag, fmt::format_string<Args...> f, Args&&... args) const {
    if (!IsEnabled()) return;
    write("warn", tag, fmt::format(f, std::forward<Args>(args)...));
  }
  template <class... Args>
  void Error(std::string_view tag, fmt::format_string<Args...> f, Args&&... args) const {
    write("error", tag, fmt::format(f, std::forward<Args>(args)...));
  }

  void ToastWithOptions(const std::string& id, const std::string& message, bool loading, bool persistent,
                        int64_t deadlineMillis) const;
  void ToastWithDeadline(const std::string& id, const std::string& message, core::SysTime deadline) const;
  void ToastDismiss(const std::string& id) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace norvane::applog
