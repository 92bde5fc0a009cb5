#pragma once
// The few PC/SC calls discovery relies on, behind an interface so that the
// listing logic can be exercised without a smart-card service.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "devices/device.h"

namespace norvane::devices {

// Errors from PC/SC carry the service's return code as their code().
core::Error pcscError(long rv);
// Whether `e` (from pcscError) means the connection to the smart-card
// service is gone (pcscd or the Windows service restarted), as opposed to an
// answer about the readers.
bool pcscServiceLost(const core::Error& e);

// One card connected in shared mode.
class PCSCCard {
 public:
  virtual ~PCSCCard() = default;
  virtual core::Result<CardStatus> Status() = 0;
  // The attribute's raw bytes.
  virtual core::Result<std::string> GetAttrib(uint32_t attr) = 0;
  // Releases the card without resetting it.
  virtual core::Status Disconnect() = 0;
};

// An established PC/SC context. Not safe for concurrent use.
class PCSCContext {
 public:
  virtual ~PCSCContext() = default;
  virtual core::Result<std::vector<std::string>> ListReaders() = 0;
  // Shared mode, T=0 or T=1.
  virtual core::Result<std::unique_ptr<PCSCCard>> Connect(const std::string& reader) = 0;
  virtual core::Status Release() = 0;
};

// Establishes a context with the system's smart-card service (pcscd; the
// socket may be moved with PCSCLITE_CSOCK_NAME).
core::Result<std::unique_ptr<PCSCContext>> establishPCSCContext();

}  // namespace norvane::devices
