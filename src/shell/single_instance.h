#pragma once
// One running instance per user. The first launch holds a lock file and
// listens on an owner-only Unix socket; a later launch sends its arguments and
// working folder there and ends. A socket left by a crashed run is replaced.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"

namespace norvane::shell {

// A running instance holds the lock but did not take this launch: the
// launch must end, never run as a second instance.
extern const core::Error ErrHandOff;

struct LaunchRequest {
  std::vector<std::string> args;  // without the program path
  std::string cwd;
};

class SingleInstance {
 public:
  ~SingleInstance();

  // The folder for the socket: `xdgRuntimeDir` (the session's
  // XDG_RUNTIME_DIR) when it is an absolute path to a folder, else
  // /tmp/norvane-UID (created owner-only and checked).
  static core::Result<std::filesystem::path> RuntimeDir(const std::filesystem::path& xdgRuntimeDir = {});

  // Becomes the running instance (returns it) or hands `launch` to the
  // running one (returns nullptr; this process should then end).
  static core::Result<std::unique_ptr<SingleInstance>> Acquire(const std::string& id, const LaunchRequest& launch,
                                                               const std::filesystem::path& xdgRuntimeDir = {});
  // Same, with the socket in `dir`.
  static core::Result<std::unique_ptr<SingleInstance>> AcquireIn(const std::filesystem::path& dir,
                                                                 const std::string& id, const LaunchRequest& launch);

  // Starts taking later launches; `fn` runs on a background task.
  void Listen(std::function<void(LaunchRequest)> fn);
  // Stops listening and removes the socket.
  void Close();

  const std::filesystem::path& SocketPath() const { return socketPath_; }

 private:
  SingleInstance() = default;
  void serve();

  std::filesystem::path socketPath_;
  int lockFd_ = -1;
  int listenFd_ = -1;
  int wakeFd_ = -1;  // eventfd that ends the accept loop
  std::function<void(LaunchRequest)> onLaunch_;
  std::thread thread_;
};

}  // namespace norvane::shell
