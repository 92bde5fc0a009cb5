#include "shell/event_hub.h"

#include <vector>

#include "shell/bridge.h"

namespace norvane::shell {

int EventHub::AddSink(Sink sink) {
  std::lock_guard lk(mu_);
  int id = next_++;
  sinks_.emplace(id, std::make_shared<Sink>(std::move(sink)));
  return id;
}

void EventHub::RemoveSink(int id) {
  std::lock_guard lk(mu_);
  sinks_.erase(id);
}

std::size_t EventHub::Sinks() const {
  std::lock_guard lk(mu_);
  return sinks_.size();
}

void EventHub::Emit(const std::string& name, const nlohmann::json& payload) {
  std::vector<std::shared_ptr<Sink>> targets;
  {
    std::lock_guard lk(mu_);
    targets.reserve(sinks_.size());
    for (auto& [id, s] : sinks_) targets.push_back(s);
  }
  if (targets.empty()) return;
  std::string text = dumpJSON(payload);
  // No lock is held here: a sink may emit or detach itself.
  for (auto& s : targets) {
    try {
      (*s)(name, text);
    } catch (...) {  // NOLINT(bugprone-empty-catch): see below
      // An event that cannot be delivered is dropped; the emitter never fails.
    }
  }
}

}  // namespace norvane::shell
