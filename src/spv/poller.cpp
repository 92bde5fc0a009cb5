/*
 * Keeps the stored SPV messages current by polling every connected token and enabled software
 * certificate. Requests from the schedule, the UI and the device events become wakes in one queue,
 * which a single loop thread serves one at a time, while a second thread only turns device events
 * into wakes. A cycle takes the running flag, opens a session per source, lists its messages
 * within a time limit and hands the result to intake and downloads. Work that finds the flag taken
 * is marked as missed and offered again on release. wakeMu_ guards the queue and hooksMu_ the
 * replaceable callbacks; neither is held while a wake is served.
 */
#include "spv/poller.h"

#include <algorithm>

#include <openssl/crypto.h>

#include "applog/applog.h"
#include "core/strings.h"
#include "spv/certstore.h"
#include "spv/module_slot.h"
#include "spv/poller_log.h"
#include "spv/token_session.h"

namespace norvane::spv {

using namespace std::chrono_literals;

namespace {

// Sizes the device subscription and also limits, for each of the two device wakes separately, how
// many may wait in the queue.
constexpr std::size_t kEventCapacity = 16;
// Measured from the start of the last cycle, and applied only to cycles that are not forced.
constexpr auto kMinCycleGap = 60s;
constexpr const char* kSoftCertHardware = "Certificat software";
constexpr const char* kSoftCertPrefix = "softcert:";

std::string deviceDisplayName(const devices::Device& d) {
  if (!d.FriendlyName.empty()) return d.FriendlyName;
  if (!d.HardwareName.empty()) return d.HardwareName;
  return d.ID;
}

std::string shortThumbprint(const std::string& thumbprint) {
  return thumbprint.substr(0, 12);
}

// The display name of a store certificate from a listing.
std::string certDisplayName(const std::vector<StoreCertInfo>* certs, const std::string& thumbprint) {
  // A null listing, an unknown thumbprint or a certificate without names all end in the shortened
  // thumbprint, so the result is empty only for an empty thumbprint.
  if (certs) {
    std::string want = core::toLowerASCII(thumbprint);
    for (const auto& c : *certs) {
      if (core::toLowerASCII(c.Thumbprint) != want) continue;
      if (!c.CommonName.empty()) return c.CommonName;
      if (!c.Subject.empty()) return c.Subject;
    }
  }
  return shortThumbprint(thumbprint);
}

}  // namespace

int clampWindow(int days) {
  if (days <= 0) return 1;
  if (days >= 60) return kMaxWindowDays;
  return days;
}

// Compares calendar dates, not elapsed time: 23:59 and 00:01 local time are different days
// although two minutes apart.
bool sameDay(core::SysTime a, core::SysTime b) {
  auto la = core::toLocal(a), lb = core::toLocal(b);
  return la.year == lb.year && la.month == lb.month && la.day == lb.day;
}

// A source never fetched gets the configured default, and one last fetched on another day gets the
// full 59 days. Within the same day the floor decides: a fetch five hours ago gives 5 / 24 + 1 =
// 1, raised to 3.
int pollWindowDays(int64_t lastFetchMs, core::SysTime now, int defaultDays) {
  if (lastFetchMs <= 0) return clampWindow(defaultDays);
  core::SysTime last = core::fromUnixMillis(lastFetchMs);
  if (!sameDay(last, now)) return kMaxWindowDays;
  auto days = static_cast<int>(std::chrono::duration_cast<std::chrono::hours>(now - last).count() / 24) + 1;
  return std::clamp(days, 3, kMaxWindowDays);
}

// 3 days give 51 s and 59 days give 163 s; the 180 s cap takes effect from 68 days on.
std::chrono::seconds sourceTimeout(int days) {
  return std::min(std::chrono::seconds(days * 2 + 45), 180s);
}

// The clamp keeps the shift within 0 to 5, so a long run of failures cannot overflow it: 3 earlier
// failures give 8 minutes, 9 give 32.
std::chrono::minutes downloadRetryDelay(int earlierFailures) {
  int power = std::clamp(earlierFailures, 0, 5);
  return std::min(std::chrono::minutes(1 << power), std::chrono::minutes(60));
}

Poller::Poller(devices::Manager* manager, config::Store& cfg, db::Store* store, core::Logger& logger, Endpoints where,
               applog::Log appLog)
    : manager_(manager),
      cfg_(cfg),
      store_(store),
      logger_(logger),
      where_(std::move(where)),
      appLog_(std::move(appLog)) {
  auto settings = cfg_.GetPKCS11Settings();
  // The interval must stay positive: the loop moves its next tick forward by adding it until the
  // tick lies in the future, which would never end with zero.
  interval_ = std::chrono::minutes(settings.PollIntervalMinutes > 0 ? settings.PollIntervalMinutes : 60);
  defaultDays_ = settings.PollDays > 0 ? settings.PollDays : 50;
  if (manager_) events_ = manager_->Subscribe(kEventCapacity);
  // Restoring the saved time lets the minimum gap and the check at window start work across a
  // restart.
  if (int64_t last = cfg_.GetLastPollUnix(); last > 0) lastPollUnix_ = last;
}

Poller::~Poller() {
  // Cancel before joining: both threads watch the context, not the jthread stop token, so a join
  // without it could wait forever. The function is empty when Start never ran.
  if (stopLoop_) stopLoop_();
  if (eventsTask_.joinable()) eventsTask_.join();
  if (loopTask_.joinable()) loopTask_.join();
}

void Poller::SetEmitter(PollEmitter emitter) {
  std::lock_guard lk(hooksMu_);
  emit_ = std::move(emitter);
}

void Poller::SetDownloadsGate(storage::DownloadsGate* gate) {
  std::lock_guard lk(hooksMu_);
  downloadsGate_ = gate;
}

void Poller::SetUploadQueue(UploadQueue queue) {
  std::lock_guard lk(hooksMu_);
  queueUpload_ = std::move(queue);
}

void Poller::SetClockForTesting(std::function<core::SysTime()> clock) {
  std::lock_guard lk(hooksMu_);
  clock_ = std::move(clock);
}

core::SysTime Poller::now() const {
  std::lock_guard lk(hooksMu_);
  // The clock runs with hooksMu_ held, so a test clock must not call a setter, emit or now() on
  // this poller.
  return clock_ ? clock_() : core::now();
}

void Poller::emit(const std::string& name, const nlohmann::json& payload) {
  PollEmitter e;
  {
    std::lock_guard lk(hooksMu_);
    // Copied under the lock but called outside it, so the emitter may call back into the poller
    // without deadlocking on hooksMu_.
    e = emit_;
  }
  if (e) e(name, payload);
}

void Poller::emitPollRunning(bool running) {
  emit("poll-running", nlohmann::json{{"running", running}});
}

// Of several concurrent callers exactly one gets true; that one must call releaseRunningFlag, or
// no later cycle can start.
bool Poller::takeRunningFlag() {
  bool expected = false;
  return pollRunning_.compare_exchange_strong(expected, true);
}

void Poller::releaseRunningFlag() {
  // The flag is cleared before the missed marks are read, while deferUntilFree sets its mark
  // before reading the flag. With either order reversed, a request could slip between the two and
  // be lost. The exchange lets only one side offer it.
  pollRunning_ = false;
  emitPollRunning(false);
  if (pollMissed_.exchange(false)) offer(Wake::Trigger);
  if (historyMissed_.exchange(false)) offer(Wake::History);
}

void Poller::deferUntilFree(std::atomic<bool>& missed, Wake w) {
  missed = true;
  // The holder may have let go in between: then nobody else will re-offer.
  if (!pollRunning_ && missed.exchange(false)) offer(w);
}

// Stores and announces the time for the UI; it does not move the loop's own timer.
void Poller::setNextPoll(core::SysTime t) {
  int64_t ms = core::unixMillis(t);
  nextPollUnix_ = ms;
  NV_LOGF(logger_, "poller: next poll scheduled at {}",
          core::formatRFC3339(std::chrono::floor<std::chrono::seconds>(t)));
  emit("spv-next-poll", nlohmann::json{{"nextPollAt", ms}});
}

// ---- the loop ---------------------------------------------------------------

void Poller::Start(const core::Context& ctx) {
  NV_LOGF(logger_, "poller: starting with interval {}, defaultDays={}", core::formatDuration(interval_), defaultDays_);
  // A second call while the loop thread is still held changes nothing.
  if (loopTask_.joinable()) return;
  auto [loopCtx, cancel] = ctx.withCancel();
  stopLoop_ = cancel;
  loopCtx.onDone([this] {
    // Taking the lock closes the gap between the loop's check of the context and its wait. Without
    // it the notification could fall in between, and the loop would sleep on until the next tick.
    std::lock_guard lk(wakeMu_);
    wakeCv_.notify_all();
  });
  if (events_) eventsTask_ = std::jthread([this, loopCtx] { forwardDeviceEvents(loopCtx); });
  loopTask_ = std::jthread([this, loopCtx] { loop(loopCtx); });
}

void Poller::TriggerPoll() {
  offer(Wake::Trigger);
}
void Poller::RequestHistory(const std::string& cif) {
  std::string trimmed(core::trimSpace(cif));
  if (trimmed.empty()) return;
  {
    std::lock_guard lk(wakeMu_);
    // Inserted before the wake is offered, so the loop finds the company when it serves it. The
    // set merges repeated requests for one company.
    historyCIFs_.insert(std::move(trimmed));
  }
  offer(Wake::History);
}

void Poller::NotifyFrontendReady() {
  offer(Wake::Ready);
}
void Poller::TickForTesting() {
  offer(Wake::Tick);
}

void Poller::offer(Wake w) {
  {
    std::lock_guard lk(wakeMu_);
    // Device wakes are not merged, only capped: with 16 of one kind waiting, a further one is
    // dropped, since those ahead of it will poll anyway.
    if (w == Wake::Device || w == Wake::PinStored) {
      if (static_cast<std::size_t>(std::count(wakes_.begin(), wakes_.end(), w)) >= kEventCapacity) return;
    } else if (std::find(wakes_.begin(), wakes_.end(), w) != wakes_.end()) {
      return;  // one waits already: the requests merge
    }
    wakes_.push_back(w);
  }
  // The loop and WaitIdleForTesting wait on the same condition variable, so waking just one waiter
  // could pick the wrong one.
  wakeCv_.notify_all();
}

void Poller::WaitIdleForTesting() {
  std::unique_lock lk(wakeMu_);
  // Both conditions are needed: a wake being served has already left the queue.
  wakeCv_.wait(lk, [&] { return wakes_.empty() && !serving_; });
}

void Poller::forwardDeviceEvents(const core::Context& ctx) {
  while (auto ev = events_->receive(ctx)) {
    if (ev->Type == devices::EventType::DeviceAdded) offer(Wake::Device);
    if (ev->Type == devices::EventType::PasswordStored) offer(Wake::PinStored);
  }
  // Closed by the manager, or the loop ends: either way nothing more comes.
}

void Poller::loop(const core::Context& ctx) {
  // The steady clock keeps the schedule independent of changes to the system time and of the test
  // clock.
  auto nextTick = std::chrono::steady_clock::now() + interval_;
  for (;;) {
    Wake w;
    {
      std::unique_lock lk(wakeMu_);
      serving_ = false;
      wakeCv_.notify_all();
      while (wakes_.empty() && !ctx.done()) {
        // A tick that fell due during a long cycle makes this return at once. Missed ticks
        // collapse into one: with a 60-minute interval, a tick due at 10:00 and noticed at 12:05
        // queues one wake and sets the next for 13:00.
        wakeCv_.wait_until(lk, nextTick);
        // The schedule keeps its own rhythm; a tick that finds one waiting merges.
        if (std::chrono::steady_clock::now() >= nextTick) {
          while (nextTick <= std::chrono::steady_clock::now()) nextTick += interval_;
          // Pushed directly because offer would lock wakeMu_ a second time.
          if (std::find(wakes_.begin(), wakes_.end(), Wake::Tick) == wakes_.end()) wakes_.push_back(Wake::Tick);
        }
      }
      // Checked before the queue, so stopping discards whatever still waits; clearing the queue
      // also releases a waiter for idleness.
      if (ctx.done()) {
        NV_LOGF(logger_, "poller: context cancelled, stopping");
        wakes_.clear();
        wakeCv_.notify_all();
        return;
      }
      w = wakes_.front();
      wakes_.pop_front();
      // Set under the same lock as the pop, so no waiter can see an empty queue and an idle loop
      // in between.
      serving_ = true;
    }
    serve(ctx, w);
  }
}

void Poller::serve(const core::Context& ctx, Wake w) {
  switch (w) {
    case Wake::Device:
      pollOnce(ctx, false);
      return;
    case Wake::PinStored:
      pollOnce(ctx, true);
      return;
    case Wake::Trigger:
      pollOnce(ctx, true);
      // Counted from the end of the cycle, as now() is read again after it.
      setNextPoll(now() + interval_);
      return;
    case Wake::Tick:
      if (!cfg_.GetAutoPollEnabled()) return;
      pollOnce(ctx, false);
      setNextPoll(now() + interval_);
      return;
    case Wake::History:
      serveHistory(ctx);
      return;
    case Wake::Ready: {
      if (!cfg_.GetAutoPollEnabled()) return;
      int64_t last = lastPollUnix_.load();
      auto t = now();
      // With a last poll at 10:00 and a 60-minute interval, a window ready at 10:20 polls nothing
      // and announces 11:00, 40 minutes away.
      if (last > 0 && t - core::fromUnixMillis(last) < interval_) {
        auto next = core::fromUnixMillis(last) + interval_;
        setNextPoll(next);
        auto left = std::chrono::round<std::chrono::seconds>(next - t);
        appLog_.Info(kPollerTag, "last poll was recent, skipping initial (next in {})", core::formatDuration(left));
        return;
      }
      pollOnce(ctx, false);
      setNextPoll(now() + interval_);
      return;
    }
  }
}

void Poller::serveHistory(const core::Context& ctx) {
  std::set<std::string> cifs;
  {
    std::lock_guard lk(wakeMu_);
    // Takes the whole set at once, so requests arriving during the fetches gather in the emptied
    // one and bring their own wake.
    cifs.swap(historyCIFs_);
  }
  // A company is erased only after its turn, so when a fetch finds the poller busy, the current
  // one is still in the set and goes back with the rest. Any other failure drops it.
  for (auto it = cifs.begin(); it != cifs.end() && !ctx.done(); it = cifs.erase(it)) {
    const std::string& cif = *it;
    std::vector<std::string> sources;
    if (store_) {
      if (auto known = store_->DeviceIDsForCIF(cif)) sources = std::move(*known);
    }
    if (sources.empty()) sources = usableSources();
    if (sources.empty()) {
      appLog_.Warn(kPollerTag, "no source to fetch the history of {} from", cif);
      continue;
    }
    auto st = fetchCIFFrom(ctx, cif, sources);
    if (!st && st.error().is(ErrPollBusy)) {
      // Asked again once the running cycle or fetch lets go.
      {
        std::lock_guard lk(wakeMu_);
        // Put back before deferring, because deferUntilFree may offer the wake immediately.
        historyCIFs_.insert(cifs.begin(), cifs.end());
      }
      deferUntilFree(historyMissed_, Wake::History);
      return;
    }
  }
}

// Connected tokens whose PIN is stored, then enabled software certificates.
std::vector<std::string> Poller::usableSources() {
  std::vector<std::string> ids;
  if (manager_) {
    for (const auto& d : manager_->Devices()) {
      // A failed password check counts the same as no stored PIN.
      auto has = manager_->HasPassword(d.ID);
      if (has && *has) ids.push_back(d.ID);
    }
  }
  for (const auto& [thumbprint, on] : cfg_.GetEnabledSoftCerts())
    if (on) ids.push_back(kSoftCertPrefix + thumbprint);
  return ids;
}

// ---- one cycle --------------------------------------------------------------

void Poller::pollOnce(const core::Context& ctx, bool force) {
  if (!takeRunningFlag()) {
    // Only a full-history fetch holds the flag besides this loop. A scheduled
    // cycle can wait for the next tick; one the user asked for (a restored
    // company, a PIN just typed) runs as soon as the fetch ends.
    if (force) deferUntilFree(pollMissed_, Wake::Trigger);
    return;
  }
  emitPollRunning(true);
  // The destructor releases the flag on every way out, including the early return for the minimum
  // gap and an exception.
  struct Release {
    Poller* p;
    ~Release() { p->releaseRunningFlag(); }
  } release{this};

  auto start = now();
  int64_t last = lastPollUnix_.load();
  if (!force && last > 0 && start - core::fromUnixMillis(last) < kMinCycleGap) return;

  int64_t ms = core::unixMillis(start);
  // Recorded before the work, so a cycle that fails or finds no source still holds back the next
  // automatic one.
  lastPollUnix_ = ms;
  if (auto st = cfg_.SetLastPollUnix(ms); !st)
    NV_LOGF(logger_, "poller: failed to persist last poll time: {}", st.error().text());

  PollLog log(logger_, appLog_);
  log.info("poll cycle starting");
  appLog_.ToastWithOptions("poller", "Se verifică mesajele", true, false, 0);

  int completed = 0;
  if (manager_) completed += pollUSBDevices(ctx);
  completed += pollSoftCerts(ctx);

  appLog_.ToastDismiss("poller");
  if (completed == 0) log.warn("no sources ready for polling");
}

int Poller::pollDaysForDevice(const std::string& id) {
  return pollWindowDays(cfg_.GetLastFetchUnix(id), now(), defaultDays_);
}

void Poller::recordFetch(const std::string& id, core::SysTime t) {
  if (auto st = cfg_.SetLastFetchUnix(id, core::unixMillis(t)); !st)
    NV_LOGF(logger_, "poller: failed to persist last fetch time for {}: {}", id, st.error().text());
}

int Poller::pollUSBDevices(const core::Context& ctx) {
  PollLog log(logger_, appLog_);
  auto devs = manager_->Devices();
  if (devs.empty()) {
    log.info("no connected USB devices");
    return 0;
  }
  auto ms = DetermineModuleAndSlot(cfg_.GetPKCS11Settings(), where_.pkcs11);
  if (!ms) {
    log.error("unable to determine PKCS#11 settings: {}", ms.error().text());
    return 0;
  }
  int count = 0;
  for (const auto& d : devs) {
    if (ctx.done()) break;
    SourceRecord src{d.ID, deviceDisplayName(d), d.HardwareName};
    // Recorded before the PIN check, so a token that is then skipped is still known to the
    // database.
    if (store_) {
      if (auto st = store_->UpsertDevice({d.ID, d.FriendlyName, d.HardwareName, now()}); !st)
        NV_LOGF(logger_, "poller: failed to record device {}: {}", d.ID, st.error().text());
    }
    int days = pollDaysForDevice(d.ID);
    auto has = manager_->HasPassword(d.ID);
    if (!has) {
      log.error("password check failed for {}: {}", src.FriendlyName, has.error().text());
      continue;
    }
    if (!*has) {
      log.warn("missing PIN for {}, skipping", src.FriendlyName);
      appLog_.ToastWithOptions("poller", fmt::format("PIN lipsă pentru {}", src.FriendlyName), false, false, 0);
      continue;
    }
    auto pin = manager_->Password(d.ID);
    if (!pin) {
      log.error("unable to read password for {}: {}", src.FriendlyName, pin.error().text());
      continue;
    }
    announceListing(src, days);
    Client client{ms->modulePath, ms->slot, std::move(*pin), where_.spvURL, where_.extraCAFile};
    auto session = client.OpenSession();
    // Wipes the client's copy of the PIN once the login attempt is over, before the error branch
    // can leave the iteration.
    OPENSSL_cleanse(client.PIN.data(), client.PIN.size());
    if (!session) {
      handleSessionError(session.error(), d.ID, src.FriendlyName);
      continue;
    }
    if (listAndTakeIn(ctx, *session, src, days)) ++count;
    session->Close();
  }
  return count;
}

int Poller::pollSoftCerts(const core::Context& ctx) {
  PollLog log(logger_, appLog_);
  auto enabled = cfg_.GetEnabledSoftCerts();
  std::erase_if(enabled, [](const auto& kv) { return !kv.second; });
  if (enabled.empty()) return 0;
  // Needed only for display names: if the listing fails, the certificates are still polled under
  // their shortened thumbprints.
  auto certs = ListStoreCerts(where_);
  int count = 0;
  for (const auto& [thumbprint, on] : enabled) {
    if (ctx.done()) break;
    // The prefix marks the source as a software certificate; this full ID keys both its device
    // record and its last fetch time.
    std::string id = kSoftCertPrefix + thumbprint;
    std::string name = certDisplayName(certs ? &*certs : nullptr, thumbprint);
    SourceRecord src{id, name, kSoftCertHardware};
    if (store_) {
      if (auto st = store_->UpsertDevice({id, name, kSoftCertHardware, now()}); !st)
        NV_LOGF(logger_, "poller: failed to record device {}: {}", id, st.error().text());
    }
    int days = pollDaysForDevice(id);
    log.info("fetching messages for software cert {} (days={})", name, days);
    auto session = OpenSessionFromStoreCert(where_, thumbprint);
    if (!session) {
      log.error("failed to open software cert session for {}: {}", name, session.error().text());
      continue;
    }
    announceListing(src, days);
    if (listAndTakeIn(ctx, *session, src, days)) ++count;
    session->Close();
  }
  return count;
}

void Poller::announceListing(const SourceRecord& src, int days) {
  PollLog(logger_, appLog_).info("fetching messages for {} (days={})", src.FriendlyName, days);
  appLog_.ToastWithDeadline("poller", fmt::format("Se descarcă mesajele pentru {}", src.FriendlyName),
                            now() + sourceTimeout(days));
}

bool Poller::listAndTakeIn(const core::Context& ctx, Session& session, const SourceRecord& src, int days) {
  // The limit covers the listing alone; intake and downloads run under the caller's context.
  auto [listCtx, cancel] = ctx.withTimeout(sourceTimeout(days));
  auto start = now();
  auto res = FetchMessagesWithSession(listCtx, &session, days, "");
  // Must be read before cancel(), which ends listCtx as well. Checking ctx too keeps a shutdown
  // from being reported as a timeout.
  bool timedOut = !ctx.done() && listCtx.done();
  cancel();
  if (res.ok()) {
    // The start time counts: a listing begun at 23:59 and finished at 00:01 belongs to the earlier
    // day, so the next one asks for the full window.
    recordFetch(src.ID, start);
    handleMessages(ctx, session, res.response ? &*res.response : nullptr, src);
    return true;
  }
  core::Error err = *res.error;
  // A time limit may surface as some other error; wrapping it keeps the text and leads
  // handleFetchError to its timeout branch.
  if (timedOut && !err.is(core::ErrDeadlineExceeded))
    err = core::Error::withCause(fmt::format("{} ({})", err.text(), core::ErrDeadlineExceeded.text()),
                                 core::ErrDeadlineExceeded);
  handleFetchError(err, src.ID, src.FriendlyName, days);
  // An empty period is a successful listing: the time is recorded and documents still pending are
  // tried. After any other error the old fetch time stays, so the next window is still reckoned
  // from the last success.
  if (!err.is(ErrNoMessagesInPeriod)) return false;
  recordFetch(src.ID, start);
  // Holds the session by reference, so it must not be used after this call, when the caller closes
  // the session.
  DownloadFn download = [&session](const std::string& id, const core::Context& c) {
    return DownloadMessage(c, &session, id);
  };
  downloadPending(ctx, download, src);
  return true;
}

void Poller::handleSessionError(const core::Error& err, const std::string& id, const std::string& name) {
  PollLog log(logger_, appLog_);
  if (err.is(ErrPINIncorrect) || isPINIncorrect(err)) {
    log.error("stored PIN invalid for {}, prompting again", name);
    // Forgetting the PIN makes later cycles skip the token instead of repeating a wrong login,
    // which can lock a token. Storing a new one raises the event that starts a forced cycle.
    if (manager_) {
      (void)manager_->ForgetPassword(id);
      manager_->RequirePassword(id);
    }
    return;
  }
  log.error("failed to open PKCS#11 session for {}: {}", name, err.text());
}

void Poller::handleFetchError(const core::Error& err, const std::string& id, const std::string& name, int days) {
  PollLog log(logger_, appLog_);
  if (err.is(ErrNoMessagesInPeriod)) {
    log.info("no messages for {} in the last {} days", name, days);
    appLog_.ToastWithOptions("poller", fmt::format("Niciun mesaj nou pentru {}", name), false, false, 0);
  } else if (err.is(core::ErrDeadlineExceeded)) {
    log.warn("fetch timed out for {}: {}", name, err.text());
    appLog_.ToastWithOptions("poller-timeout",
                             fmt::format("Serverele ANAF nu răspund pentru {}. Reîncercați mai târziu", name), false,
                             true, 0);
  } else if (err.is(core::ErrCanceled)) {
    log.warn("fetch cancelled for {}: {}", name, err.text());
  } else if (err.is(ErrPINIncorrect) || isPINIncorrect(err)) {
    // Passes the fixed error rather than err, so the wrong-PIN branch is certain to be taken.
    handleSessionError(ErrPINIncorrect, id, name);
  } else if (err.is(ErrServerError)) {
    std::string status = err.text();
    // Keeps what follows the first colon and space, so "server error: 503" is logged as "503";
    // text without one is logged whole.
    if (auto colon = status.find(": "); colon != std::string::npos) status = status.substr(colon + 2);
    log.error("ANAF server error for {} ({}), will retry next cycle", name, status);
  } else {
    log.error("fetch failed for {}: {}", name, err.text());
  }
}

std::string Poller::cifLabel(const std::string& cif) {
  if (store_) {
    // A failed lookup and an empty label both fall back to the code itself.
    if (auto label = store_->GetCIFLabel(cif); label && !label->empty()) return *label;
  }
  return cif;
}

}  // namespace norvane::spv
