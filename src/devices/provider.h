#pragma once
// Discovery of tokens: which reader holds a card right now.
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <source_location>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "devices/device.h"
#include "devices/pcsc.h"

namespace norvane::devices {

// What the device manager needs of discovery.
class Provider {
 public:
  virtual ~Provider() = default;
  virtual core::Status Close() = 0;
  virtual core::Result<std::vector<Device>> List(const core::Context& ctx) = 0;
};

// The reader attribute that names the token (read instead of the vendor
// serial-number attribute 0x00010103).
inline constexpr uint32_t kSerialAttribute = 0x00011003;

extern const core::Error ErrProviderClosed;  // "pcsc provider closed"

// Lists readers through PC/SC and turns every reader holding a card into a
// Device. Quiet by design: each distinct failure is logged once until the
// reader or device set changes, and each change is one line.
class PcscProvider final : public Provider {
 public:
  using Establish = std::function<core::Result<std::unique_ptr<PCSCContext>>()>;

  // `logger` may be null (then nothing is logged).
  PcscProvider(std::unique_ptr<PCSCContext> ctx, core::Logger* logger, Establish reestablish = {});

  core::Status Close() override;
  core::Result<std::vector<Device>> List(const core::Context& ctx) override;

  // Writes `line` unless `key` was already logged since the failure set was
  // last cleared. Called from List, under the provider's lock.
  void logOnce(const std::string& key, std::string_view line,
               std::source_location loc = std::source_location::current());

 private:
  core::Result<std::vector<std::string>> listReadersLocked();
  void log(std::string_view line, std::source_location loc = std::source_location::current());

  std::mutex mu_;
  std::unique_ptr<PCSCContext> ctx_;  // null once closed
  core::Logger* logger_;
  std::string lastReadersFingerprint_;
  std::string lastDevicesFingerprint_;
  std::set<std::string> seenErrors_;
  std::vector<std::string> loggedThisListing_;
  Establish reestablish_;
};

// Establishes a PC/SC context; fails with the PC/SC error when the service
// cannot be reached. `logger` may be null.
core::Result<std::unique_ptr<Provider>> NewPCSCProvider(core::Logger* logger);

}  // namespace norvane::devices
