// The longest history the service gives (59 days in one listing), for one
// source or for one company on every source that brought its messages. It
// shares the poller's running flag, so it never overlaps a cycle.
#include <openssl/crypto.h>

#include "applog/applog.h"
#include "core/strings.h"
#include "spv/certstore.h"
#include "spv/module_slot.h"
#include "spv/poller.h"
#include "spv/poller_log.h"
#include "spv/token_session.h"

namespace norvane::spv {

using namespace std::chrono_literals;

// Downloads the longest history for one source, or for one company from the sources the store
// links to it. FetchMaxDevice and fetchCIFFrom take the running flag and give it back through a
// local guard; the functions they call rely on that and do not take it again. fetchMaxForDevice
// picks the token or the store-certificate route from the id. Both routes open a session and end
// in fetchMaxList, which fetches the list, passes the messages on and closes the session.
const core::Error ErrPollBusy = core::Error::sentinel("sync already in progress");
const core::Error ErrCIFRequired = core::Error::sentinel("cif required");
const core::Error ErrNoDatabase = core::Error::sentinel("database not available");
const core::Error ErrNoSourcesForCIF = core::Error::sentinel("no device associated");

namespace {

constexpr auto kFetchMaxTimeout = 300s;

void toast(const applog::Log& appLog, const std::string& text, bool loading, core::SysTime deadline = {}) {
  appLog.ToastWithOptions("poller", text, loading, false, deadline == core::SysTime{} ? 0 : core::unixMillis(deadline));
}

}  // namespace

// A company takes precedence over the source's name, which is then not shown.
std::string Poller::fetchMaxToastMessage(const std::string& displayName, const std::string& cif) {
  if (!cif.empty()) return fmt::format("Se verifică istoricul complet pentru {}", cifLabel(cif));
  return fmt::format("Se descarcă istoricul complet pentru {}", displayName);
}

core::Status Poller::FetchMaxDevice(const core::Context& ctx, const std::string& deviceID) {
  // The guard below is created after this check on purpose: when the flag is refused, it belongs
  // to another run, and releasing it here would let two runs overlap.
  if (!takeRunningFlag()) return core::fail(ErrPollBusy);
  emitPollRunning(true);
  struct Release {
    Poller* p;
    ~Release() { p->releaseRunningFlag(); }
  } release{this};

  appLog_.Info(kFetchMaxTag, "starting full history fetch for device {} (days={})", deviceID, kMaxWindowDays);
  NV_LOGF(logger_, "fetchmax: starting full history fetch for {} (days={})", deviceID, kMaxWindowDays);
  toast(appLog_, "Se descarcă istoricul complet...", true);
  // The empty CIF asks for the whole source rather than one company.
  auto st = fetchMaxForDevice(ctx, deviceID, "");
  if (!st) {
    appLog_.Error(kFetchMaxTag, "failed for {}: {}", deviceID, st.error().text());
    toast(appLog_, fmt::format("Eroare la descărcarea istoricului: {}", st.error().text()), false);
    return st;
  }
  toast(appLog_, "Descărcarea istoricului complet finalizată", false);
  return {};
}

// Everything here is checked before the running flag is taken, so a bad request does not show up
// as a running poll. Surrounding spaces are trimmed, and a CIF made of blanks counts as missing.
core::Status Poller::FetchMaxCIF(const core::Context& ctx, const std::string& rawCIF) {
  std::string cif(core::trimSpace(rawCIF));
  if (cif.empty()) return core::fail(ErrCIFRequired);
  if (!store_) return core::fail(ErrNoDatabase);
  std::string label = cifLabel(cif);
  auto sources = store_->DeviceIDsForCIF(cif);
  if (!sources)
    return core::fail(core::wrapf(sources.error(), "nu s-au putut determina dispozitivele pentru {}", label));
  // The text names the company, while the sentinel kept as cause lets callers recognise the case
  // without reading the text.
  if (sources->empty())
    return core::fail(core::Error::withCause(fmt::format("no device associated with {}", label), ErrNoSourcesForCIF));
  return fetchCIFFrom(ctx, cif, *sources);
}

// One source that succeeds makes the whole call succeed: if the second of three fails, the failure
// goes to the logs and the result is still good. When all fail, the caller gets the first error.
// `sources` must not be empty, since the closing lines then read an error that no round has set;
// FetchMaxCIF rules this out.
core::Status Poller::fetchCIFFrom(const core::Context& ctx, const std::string& cif,
                                  const std::vector<std::string>& sources) {
  std::string label = cifLabel(cif);
  if (!takeRunningFlag()) return core::fail(ErrPollBusy);
  emitPollRunning(true);
  struct Release {
    Poller* p;
    ~Release() { p->releaseRunningFlag(); }
  } release{this};

  appLog_.Info(kFetchMaxTag, "starting history fetch for CIF {} (days={}, devices={})", cif, kMaxWindowDays,
               sources.size());
  NV_LOGF(logger_, "fetchmax: starting history fetch for CIF {} (days={}, devices={})", cif, kMaxWindowDays,
          sources.size());
  toast(appLog_, fmt::format("Se verifică istoricul complet pentru {}", label), true);

  std::optional<core::Error> first;
  bool anyOK = false;
  for (const auto& id : sources) {
    auto st = fetchMaxForDevice(ctx, id, cif);
    if (st) {
      anyOK = true;
      continue;
    }
    appLog_.Error(kFetchMaxTag, "failed for CIF {} on {}: {}", cif, id, st.error().text());
    NV_LOGF(logger_, "fetchmax: failed for CIF {} on {}: {}", cif, id, st.error().text());
    if (!first) first = st.error();
  }
  if (anyOK) {
    toast(appLog_, fmt::format("Verificarea istoricului pentru {} s-a încheiat", label), false);
    return {};
  }
  toast(appLog_, fmt::format("Eroare la verificarea istoricului pentru {}: {}", label, first->text()), false);
  return core::fail(*first);
}

core::Status Poller::fetchMaxForDevice(const core::Context& ctx, const std::string& id, const std::string& cif) {
  // "softcert:" followed by a thumbprint marks a store certificate; any other id is looked up
  // among the connected devices.
  if (id.starts_with("softcert:")) return fetchMaxSoftCert(ctx, id, cif);
  return fetchMaxUSBDevice(ctx, id, cif);
}

core::Status Poller::fetchMaxUSBDevice(const core::Context& ctx, const std::string& id, const std::string& cif) {
  if (!manager_) return core::failf("device manager not available");
  std::optional<devices::Device> dev;
  // The match is copied into `dev`, so the code below does not depend on the list staying around.
  for (auto& d : manager_->Devices())
    if (d.ID == id) dev = d;
  if (!dev) return core::failf("dispozitivul {} nu este conectat", id);
  std::string name = !dev->FriendlyName.empty()   ? dev->FriendlyName
                     : !dev->HardwareName.empty() ? dev->HardwareName
                                                  : id;

  // A failed lookup and an absent password get the same answer, a missing PIN.
  auto has = manager_->HasPassword(id);
  if (!has || !*has) return core::failf("PIN lipsă pentru {}", name);
  auto pin = manager_->Password(id);
  if (!pin) return core::fail(core::wrapf(pin.error(), "unable to read PIN for {}", name));
  auto ms = DetermineModuleAndSlot(cfg_.GetPKCS11Settings(), where_.pkcs11);
  if (!ms) return core::fail(core::wrapf(ms.error(), "unable to determine PKCS#11 settings"));
  Client client{ms->modulePath, ms->slot, std::move(*pin), where_.spvURL, where_.extraCAFile};
  auto session = client.OpenSession();
  // Wiped before the result is examined, so that the client's copy of the PIN is cleared on
  // success and on failure alike.
  OPENSSL_cleanse(client.PIN.data(), client.PIN.size());
  if (!session) {
    handleSessionError(session.error(), id, name);
    return core::fail(core::wrapf(session.error(), "failed to open session"));
  }
  appLog_.Info(kFetchMaxTag, "fetching max history for {} (days={}, cif={})", name, kMaxWindowDays, core::quote(cif));
  return fetchMaxList(ctx, *session, {id, name, dev->HardwareName}, cif);
}

core::Status Poller::fetchMaxSoftCert(const core::Context& ctx, const std::string& id, const std::string& cif) {
  std::string thumbprint = id.substr(std::string_view("softcert:").size());
  std::string name = thumbprint.substr(0, 12);
  // The listing serves just to find a readable name, so its failure is ignored; opening the
  // session below decides whether the certificate is usable. The name falls back from common name
  // to subject to the first 12 characters of the thumbprint.
  if (auto certs = ListStoreCerts(where_)) {
    for (const auto& c : *certs) {
      if (core::toLowerASCII(c.Thumbprint) != core::toLowerASCII(thumbprint)) continue;
      name = !c.CommonName.empty() ? c.CommonName : !c.Subject.empty() ? c.Subject : name;
    }
  }
  auto session = OpenSessionFromStoreCert(where_, thumbprint);
  if (!session) return core::fail(core::wrapf(session.error(), "failed to open session for {}", name));
  appLog_.Info(kFetchMaxTag, "fetching max history for soft cert {} (days={}, cif={})", name, kMaxWindowDays,
               core::quote(cif));
  // Recording the device is a side step: a failure is logged and the download goes on.
  if (store_) {
    if (auto st = store_->UpsertDevice({id, name, "Certificat software", now()}); !st)
      NV_LOGF(logger_, "fetchmax: failed to record device {}: {}", id, st.error().text());
  }
  return fetchMaxList(ctx, *session, {id, name, "Certificat software"}, cif);
}

// Expects an open session and closes it on each path, so callers must not use it afterwards.
core::Status Poller::fetchMaxList(const core::Context& ctx, Session& session, const SourceRecord& src,
                                  const std::string& cif) {
  appLog_.ToastWithDeadline("poller", fetchMaxToastMessage(src.FriendlyName, cif), now() + kFetchMaxTimeout);
  auto [listCtx, cancel] = ctx.withTimeout(kFetchMaxTimeout);
  // Taken before the request, so messages that arrive during the download are later than the
  // recorded time.
  auto start = now();
  auto res = FetchMessagesWithSession(listCtx, &session, kMaxWindowDays, cif);
  // Must be read before cancel(), which would make listCtx done as well. If the caller's own
  // context has ended, it is not counted as a timeout of this fetch.
  bool timedOut = !ctx.done() && listCtx.done();
  cancel();
  if (!res.ok()) {
    core::Error err = *res.error;
    // A timeout may surface as some other error, such as a broken transfer. The deadline is then
    // added as the cause, with the original text kept in front.
    if (timedOut && !err.is(core::ErrDeadlineExceeded))
      err = core::Error::withCause(fmt::format("{} ({})", err.text(), core::ErrDeadlineExceeded.text()),
                                   core::ErrDeadlineExceeded);
    handleFetchError(err, src.ID, src.FriendlyName, kMaxWindowDays);
    session.Close();
    // An empty period is a normal answer, so it ends in success after the handler has seen it.
    if (!err.is(ErrNoMessagesInPeriod)) return core::fail(err);
    // A listing for one company says nothing about the source's other messages, so the fetch time
    // is recorded just for unfiltered runs.
    if (cif.empty()) recordFetch(src.ID, start);
    return {};
  }
  if (cif.empty()) recordFetch(src.ID, start);
  // Comes before Close because it still works with the session. It gets the caller's context, as
  // listCtx is already cancelled, and a null pointer when there is no response.
  handleMessages(ctx, session, res.response ? &*res.response : nullptr, src);
  session.Close();
  return {};
}

}  // namespace norvane::spv
