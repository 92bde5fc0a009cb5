#pragma once
// One running instance per user. The first launch holds a lock and listens
// for later launches, which send their arguments and working folder and end:
// on Linux a lock file and an owner-only Unix socket (a socket left by a
// crashed run is replaced), on Windows a named mutex and a named pipe that
// only this user can open (both vanish with the process that made them).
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
  // /tmp/norvane-UID (created owner-only and checked). Windows names its
  // objects rather than placing them: there it is empty.
  static core::Result<std::filesystem::path> RuntimeDir(const std::filesystem::path& xdgRuntimeDir = {});

  // Becomes the running instance (returns it) or hands `launch` to the
  // running one (returns nullptr; this process should then end).
  static core::Result<std::unique_ptr<SingleInstance>> Acquire(const std::string& id, const LaunchRequest& launch,
                                                               const std::filesystem::path& xdgRuntimeDir = {});
  // Same, with the socket in `dir` (on Windows `dir` is not used).
  static core::Result<std::unique_ptr<SingleInstance>> AcquireIn(const std::filesystem::path& dir,
                                                                 const std::string& id, const LaunchRequest& launch);

  // Starts taking later launches; `fn` runs on a background task.
  void Listen(std::function<void(LaunchRequest)> fn);
  // Stops listening and removes the socket.
  void Close();

  // Where later launches reach this one: the socket file, or on Windows the
  // pipe's name (\\.\pipe\...).
  const std::filesystem::path& SocketPath() const { return socketPath_; }

 private:
  struct Impl;  // the platform's handles
  SingleInstance();
  void serve();

  std::filesystem::path socketPath_;
  std::unique_ptr<Impl> impl_;
  std::function<void(LaunchRequest)> onLaunch_;
  std::thread thread_;
};

}  // namespace norvane::shell
