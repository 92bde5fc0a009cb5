#pragma once
// A virtual smart card for vsmartcard's vpcd reader driver: it connects to
// the reader's TCP port (that is "inserting" it), answers power and ATR
// requests, and answers every APDU with "instruction not supported" (6D00).
// Closing the connection removes the card.
//
// vpcd frames: two-byte big-endian length, then either one control byte
// (0 power off, 1 power on, 2 reset, 4 get ATR, answered with the ATR) or a
// command APDU, answered with a response APDU.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "core/error.h"

namespace norvane::devstack {

class VirtualCard {
 public:
  // `atr` holds raw bytes.
  VirtualCard(std::string host, uint16_t port, std::string atr);
  ~VirtualCard();
  VirtualCard(const VirtualCard&) = delete;
  VirtualCard& operator=(const VirtualCard&) = delete;

  // Connects to the reader, retrying while the driver is not listening yet,
  // for at most `timeout`.
  core::Status plug(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void unplug();
  bool plugged() const { return plugged_; }
  int apdus() const { return apdus_; }

  // A plausible token ATR (T=1), used by default in tests and the demo.
  static std::string defaultATR();

 private:
  void serve(int fd);

  std::string host_;
  uint16_t port_;
  std::string atr_;
  std::mutex mu_;
  int fd_ = -1;
  std::thread thread_;
  std::atomic<bool> plugged_{false};
  std::atomic<int> apdus_{0};
};

}  // namespace norvane::devstack
