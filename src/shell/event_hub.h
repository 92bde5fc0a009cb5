#pragma once
// The one emitter every service uses. An event is serialised once and handed
// to each transport attached at the time (the window, every open event
// stream); a transport must take it without blocking.
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "core/app_context.h"

namespace norvane::shell {

class EventHub : public core::Emitter {
 public:
  // name, payload as JSON text
  using Sink = std::function<void(const std::string& name, const std::string& payload)>;

  int AddSink(Sink sink);
  void RemoveSink(int id);
  std::size_t Sinks() const;

  void Emit(const std::string& name, const nlohmann::json& payload) override;

 private:
  mutable std::mutex mu_;
  std::map<int, std::shared_ptr<Sink>> sinks_;
  int next_ = 1;
};

}  // namespace norvane::shell
