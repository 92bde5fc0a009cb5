#pragma once
// A pcscd of our own for tests, benchmarks and the demo: it runs in the
// foreground on a private socket (handed over the way systemd's socket
// activation does), with its own reader configuration, so it neither needs
// nor disturbs the system's smart-card service. With the virtual reader it
// shows "Virtual PCD 00 00" and "Virtual PCD 00 01", whose cards are
// VirtualCard instances connecting to port() and port() + 1.
//
// pcsclite reads the socket path once per process, so every instance in a
// process uses the same path, and only one may run at a time.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/error.h"

namespace norvane::devstack {

class PrivatePcscd {
 public:
  // Starts pcscd and waits until it answers. Fails when pcscd or the
  // vpcd driver is missing or the daemon does not come up.
  static core::Result<std::unique_ptr<PrivatePcscd>> start(bool virtualReader = true);
  ~PrivatePcscd();
  PrivatePcscd(const PrivatePcscd&) = delete;
  PrivatePcscd& operator=(const PrivatePcscd&) = delete;

  // The daemon goes away (clients see the service gone) and comes back on
  // the same socket and ports.
  core::Status stop();
  core::Status restart();

  const std::string& socketPath() const { return socket_; }
  uint16_t port(int slot = 0) const { return static_cast<uint16_t>(port_ + slot); }
  static std::string readerName(int slot = 0);
  pid_t pid() const { return pid_; }
  // What the daemon wrote (its log), for failure messages.
  std::string output() const;

  // Waits until the reader holds a card (or none), through PC/SC's own
  // change notification.
  static core::Status waitForCard(const std::string& reader, bool present,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  PrivatePcscd() = default;
  core::Status spawn();

  std::string dir_;
  std::string socket_;
  std::string confDir_;
  std::string logFile_;
  bool virtualReader_ = true;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace norvane::devstack
