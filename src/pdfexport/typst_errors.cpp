#include "pdfexport/typst_errors.h"

#include <signal.h>

#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/strings.h"

namespace norvane::pdfexport {

std::string summariseStderr(const std::string& err) {
  std::vector<std::string> keep;
  for (auto& line : core::split(err, '\n')) {
    auto t = core::trimSpace(line);
    if (t.empty()) continue;
    if (t.starts_with("error") || t.find("error:") != std::string_view::npos ||
        t.find("memory") != std::string_view::npos || t.find("unreachable") != std::string_view::npos ||
        t.find("panicked") != std::string_view::npos || t.starts_with("exec failed")) {
      keep.emplace_back(t);
    }
    if (keep.size() >= 5) break;
  }
  if (keep.empty()) {
    auto t = std::string(core::trimSpace(err));
    if (t.size() > 300) t = t.substr(0, 300);
    return t;
  }
  std::string s;
  for (auto& k : keep) {
    if (!s.empty()) s += "; ";
    s += k;
  }
  return s;
}

#ifndef SIGKILL
// No signals end programs on Windows; the outcome never carries one there.
constexpr int SIGKILL = 9;
#endif

core::Status compileOutcome(const core::ProcessOutcome& run) {
  if (run.signal != 0) {
    // Out of memory only when memory ended it: a failed allocation under the
    // address-space limit aborts with a message, and the kernel's OOM killer
    // sends SIGKILL. Any other signal is a crash of its own.
    std::string why = summariseStderr(run.err);
    bool memory = run.signal == SIGKILL || why.find("memory allocation") != std::string::npos;
    return core::failf("typst ended by signal {}{}: {}", run.signal, memory ? " (out of memory)" : "", why);
  }
  if (run.exitCode != 0) {
    std::string msg = summariseStderr(run.err);
    if (msg.find("memory allocation") != std::string::npos) msg += " (out of memory)";
    if (msg.empty()) return core::failf("typst exited with status {}", run.exitCode);
    return core::failf("{}", msg);
  }
  return core::ok();
}

bool isResourceTrap(const core::Error& e) {
  const auto& t = e.text();
  return t.find("unreachable") != std::string::npos || t.find("out of memory") != std::string::npos ||
         t.find("memory size") != std::string::npos;
}

}  // namespace norvane::pdfexport
