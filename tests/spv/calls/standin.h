#pragma once
// Runs one of the devstack stand-ins (a Node script) for a test: starts it,
// waits for its ready line, and stops it when the object goes away.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace norvane::spv::testpki {

class StandIn {
 public:
  // `script` is relative to tools/devstack; `args` are its options.
  StandIn(const std::string& script, std::vector<std::string> args);
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  int port() const { return port_; }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  int stdinFd_ = -1;
  int port_ = 0;
};

// The request log's entries (one JSON object a line); empty when missing.
std::vector<nlohmann::json> readLog(const std::filesystem::path& file);

// Writes a scenario file whole (the stand-ins read it again when it changes).
void writeScenario(const std::filesystem::path& file, const nlohmann::json& scenario);

// Runs a shell command; throws when it fails.
void run(const std::string& command);

}  // namespace norvane::spv::testpki
