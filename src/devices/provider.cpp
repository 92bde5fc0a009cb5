/*
 * Turns the readers PC/SC reports into Device records, one for each reader whose card can be
 * connected and answers a status request. A listing holds the provider's lock throughout: it
 * fetches the reader names, renewing the context once if the service was lost, then visits the
 * readers in turn and derives an identifier and a name from serial or ATR. A reader that fails is
 * skipped, so it does not spoil the rest. Fingerprints of the reader names and device identifiers,
 * kept between listings, decide when a change is logged and when remembered failures are
 * forgotten.
 */
#include "devices/provider.h"

#include "core/strings.h"

namespace norvane::devices {

const core::Error ErrProviderClosed = core::Error::sentinel("pcsc provider closed");

PcscProvider::PcscProvider(std::unique_ptr<PCSCContext> ctx, core::Logger* logger, Establish reestablish)
    : ctx_(std::move(ctx)), logger_(logger), reestablish_(std::move(reestablish)) {}

// The location is the caller's, passed on from the default argument, so the log names the place
// that reported and not this helper.
void PcscProvider::log(std::string_view line, std::source_location loc) {
  if (logger_) logger_->print(loc.file_name(), static_cast<int>(loc.line()), line);
}

void PcscProvider::logOnce(const std::string& key, std::string_view line, std::source_location loc) {
  if (!logger_) return;
  if (!seenErrors_.insert(key).second) return;
  // Remembered separately, so that List can clear the older failures and still keep those written
  // in the current listing.
  loggedThisListing_.push_back(key);
  log(line, loc);
}

// Waits for a running List, since both take the lock. A second Close succeeds and does nothing; a
// later List fails with ErrProviderClosed.
core::Status PcscProvider::Close() {
  std::lock_guard lk(mu_);
  if (!ctx_) return {};
  auto ctx = std::move(ctx_);
  return ctx->Release();
}

// The caller holds the lock and has checked that ctx_ is not null. The listing is retried at most
// once, so a service that keeps failing cannot hold List in a loop.
core::Result<std::vector<std::string>> PcscProvider::listReadersLocked() {
  auto readers = ctx_->ListReaders();
  if (readers || !pcscServiceLost(readers.error()) || !reestablish_) return readers;
  // The service went away since our context was made (pcscd restarts on
  // upgrades, or exits when idle); a fresh context reaches the new one.
  auto fresh = reestablish_();
  // When no new context can be made, the first error is reported and the old context stays, so the
  // next listing tries again.
  if (!fresh) return readers;
  (void)ctx_->Release();
  ctx_ = std::move(*fresh);
  return ctx_->ListReaders();
}

core::Result<std::vector<Device>> PcscProvider::List(const core::Context& ctx) {
  std::lock_guard lk(mu_);
  loggedThisListing_.clear();
  if (!ctx_) {
    log("pcsc: list requested after provider closed");
    return core::fail(ErrProviderClosed);
  }

  auto readers = listReadersLocked();
  if (!readers) {
    const auto& err = readers.error();
    logOnce("ListReaders:" + err.text(), fmt::format("pcsc: ListReaders failed: {}", err.text()));
    return core::fail(err);
  }

  std::string readersFP = fingerprintStrings(*readers);
  if (readersFP != lastReadersFingerprint_) {
    log(fmt::format("pcsc: reader list changed: {} reader(s)", readers->size()));
    // Updated only after a successful listing, so a passing failure between two equal reader lists
    // is not logged as a change.
    lastReadersFingerprint_ = readersFP;
    seenErrors_.clear();
  }

  std::vector<Device> devices;
  for (const auto& reader : *readers) {
    if (ctx.done()) {
      log("pcsc: context cancelled during reader enumeration");
      // Devices found so far are dropped: a partial list would look as if the remaining tokens had
      // been removed.
      return core::fail(ctx.err().error());
    }

    auto card = ctx_->Connect(reader);
    if (!card) {
      // A reader without a card ends up here too.
      const auto& err = card.error();
      logOnce("connect:" + reader + ":" + err.text(),
              fmt::format("pcsc: connect failed for {}: {}", reader, err.text()));
      continue;
    }

    auto status = (*card)->Status();
    if (!status) {
      const auto& err = status.error();
      logOnce("status:" + reader + ":" + err.text(), fmt::format("pcsc: status failed for {}: {}", reader, err.text()));
      (void)(*card)->Disconnect();
      continue;
    }

    std::string atr = status->ATR;
    // The identifier and name from the ATR are the fallback for a card whose serial attribute is
    // missing or empty.
    std::string id = deriveDeviceID(reader, atr);
    std::string name = deriveFriendlyName(reader, *status);

    auto serial = (*card)->GetAttrib(kSerialAttribute);
    if (!serial) {
      const auto& err = serial.error();
      logOnce("serial:" + reader + ":" + err.text(),
              fmt::format("pcsc: GetAttrib(serial) failed for {}: {}", reader, err.text()));
    } else if (!serial->empty()) {
      // Uses the serial's raw bytes, including any trailing zeros. Only the name below is trimmed;
      // trimming here as well would feed different input to the identifier.
      id = deriveDeviceID(reader, *serial);
      // Readers often end the text with a zero byte; it is no part of the name.
      std::string_view text = *serial;
      while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
      name = std::string(core::trimSpace(text));
    }

    Device d;
    d.ID = std::move(id);
    d.Reader = reader;
    d.HardwareName = name;
    d.FriendlyName = name;
    d.ATR = core::hexLower(atr);
    devices.push_back(std::move(d));
    (void)(*card)->Disconnect();
  }

  std::vector<std::string> ids;
  ids.reserve(devices.size());
  for (const auto& d : devices) ids.push_back(d.ID);
  // Covers identifiers only, so a changed name alone does not count as a new device list.
  std::string devicesFP = fingerprintStrings(ids);
  if (devicesFP != lastDevicesFingerprint_) {
    log(fmt::format("pcsc: device list changed: {} device(s)", devices.size()));
    lastDevicesFingerprint_ = devicesFP;
    // Failures written a moment ago in this very listing are not repeated
    // by the next one; every older one may be logged again.
    seenErrors_.clear();
    seenErrors_.insert(loggedThisListing_.begin(), loggedThisListing_.end());
  }
  return devices;
}

core::Result<std::unique_ptr<Provider>> NewPCSCProvider(core::Logger* logger) {
  auto ctx = establishPCSCContext();
  if (!ctx) return core::fail(ctx.error());
  // Passing the same function as the way to re-establish lets the provider recover from a service
  // restart.
  return std::unique_ptr<Provider>(new PcscProvider(std::move(*ctx), logger, establishPCSCContext));
}

}  // namespace norvane::devices
