#pragma once
// The program's main loop: on a schedule, on request, when a token is
// plugged in or its PIN stored, and once when the window is ready, it lists
// the SPV messages of every connected token and enabled store certificate
// (a "source"), stores them, downloads their documents and tells the UI.
// One cycle or full-history fetch runs at a time (the running flag).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "applog/applog.h"
#include "config/config.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/time.h"
#include "db/store.h"
#include "devices/manager.h"
#include "spv/calls.h"
#include "spv/endpoints.h"
#include "spv/session.h"
#include "storage/download_paths.h"

namespace norvane::spv {

// One UI event: a name and one payload value.
using PollEmitter = std::function<void(const std::string& name, const nlohmann::json& payload)>;
// Takes the path of a document just saved (the upload forwarding's queue).
using UploadQueue = std::function<void(const std::string& path)>;
// Fetches one message's document over the source's session.
using DownloadFn = std::function<core::Result<std::string>(const std::string& id, const core::Context& ctx)>;

// The source a listing came from, as intake needs it.
struct SourceRecord {
  std::string ID;
  std::string FriendlyName;  // the display name
  std::string HardwareName;
};

// The fixed failures of the full-history fetches, compared by identity; the
// program words them for the user itself.
// A cycle or a full-history fetch holds the listing already.
extern const core::Error ErrPollBusy;  // "sync already in progress"
// A company fetch was asked for without a fiscal code.
extern const core::Error ErrCIFRequired;  // "cif required"
// A company fetch needs the message database, and there is none.
extern const core::Error ErrNoDatabase;  // "database not available"
// No source ever brought the company's messages; carried by an error that
// names the company ("no device associated with ACME SRL").
extern const core::Error ErrNoSourcesForCIF;  // "no device associated"

// A listing of this many messages or more may have been cut short.
inline constexpr std::size_t kResponseCap = 500;
// The longest window the service gives, in days.
inline constexpr int kMaxWindowDays = 59;

// Days to list for a source: `lastFetchMs` <= 0 means never fetched.
int pollWindowDays(int64_t lastFetchMs, core::SysTime now, int defaultDays);
// 1 for 0 or less, 59 for 60 or more, else the value.
int clampWindow(int days);
// Same local calendar day.
bool sameDay(core::SysTime a, core::SysTime b);
// The listing's time limit for a window: days × 2 s + 45 s, at most 180 s.
std::chrono::seconds sourceTimeout(int days);
// The wait after the (n+1)th failure of a download: 1, 2, 4, 8, 16, then
// 32 minutes.
std::chrono::minutes downloadRetryDelay(int earlierFailures);

class Poller {
 public:
  // `manager` and `store` may be null (no smart-card service; tests).
  // `where` names the service, the certificate store and a forced token
  // module for every session the poller opens.
  Poller(devices::Manager* manager, config::Store& cfg, db::Store* store, core::Logger& logger, Endpoints where = {},
         applog::Log appLog = {});
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Starts the loop on its own task; it ends with `ctx` (or the destructor).
  void Start(const core::Context& ctx);
  void SetEmitter(PollEmitter emitter);
  void SetUploadQueue(UploadQueue queue);
  // Documents are saved under the gate's Writing() (a move of the downloads
  // folder waits for them, and they wait for it).
  void SetDownloadsGate(storage::DownloadsGate* gate);

  // Asks for a cycle; merges with a request already waiting.
  void TriggerPoll();
  // The window has loaded; merges with a signal already waiting.
  void NotifyFrontendReady();

  int64_t NextPollUnix() const { return nextPollUnix_.load(); }
  int64_t LastPollUnix() const { return lastPollUnix_.load(); }
  bool IsPollRunning() const { return pollRunning_.load(); }

  // The longest history of one source, or of one company on every source
  // that ever brought its messages. Fail at once (ErrPollBusy) while a cycle
  // runs.
  core::Status FetchMaxDevice(const core::Context& ctx, const std::string& deviceID);
  core::Status FetchMaxCIF(const core::Context& ctx, const std::string& cif);
  // A restored company's longest history, fetched by the loop: on the sources
  // that brought its messages before, or on every usable source when none
  // is remembered. Returns at once; waits for a running cycle or fetch.
  void RequestHistory(const std::string& cif);

  // One cycle; the loop's only work. Exposed for tests and benchmarks.
  void pollOnce(const core::Context& ctx, bool force);
  // Intake of one listing and the pending downloads of a source.
  void handleMessages(const core::Context& ctx, const Session& session, const MessagesResponse* listing,
                      const SourceRecord& source);
  // Each document goes into the downloads folder named when it is saved.
  int downloadPending(const core::Context& ctx, const DownloadFn& download, const SourceRecord& source);

  // Tests: the clock behind poll times, fetch windows and retry delays; a
  // tick of the schedule; and waiting until the loop has served every
  // request offered so far.
  void SetClockForTesting(std::function<core::SysTime()> now);
  void TickForTesting();
  void WaitIdleForTesting();

 private:
  // PinStored is a device event of its own: the PIN was just typed for a
  // token that the previous cycle (usually the one its plugging-in started,
  // seconds earlier) had to skip, so it is not held back by the one-minute
  // gap between automatic cycles.
  enum class Wake { Device, PinStored, Trigger, Tick, Ready, History };

  void loop(const core::Context& ctx);
  void forwardDeviceEvents(const core::Context& ctx);
  void offer(Wake w);
  // Runs `w` once the running flag is free: at once if it already is.
  void deferUntilFree(std::atomic<bool>& missed, Wake w);
  void serveHistory(const core::Context& ctx);
  std::vector<std::string> usableSources();
  core::Status fetchCIFFrom(const core::Context& ctx, const std::string& cif, const std::vector<std::string>& sources);
  void serve(const core::Context& ctx, Wake w);
  void setNextPoll(core::SysTime t);
  void emitPollRunning(bool running);
  void emit(const std::string& name, const nlohmann::json& payload = nullptr);
  bool takeRunningFlag();
  void releaseRunningFlag();

  int pollUSBDevices(const core::Context& ctx);
  int pollSoftCerts(const core::Context& ctx);
  // Lists one open session and takes in the result; true when the source
  // counts as polled.
  bool listAndTakeIn(const core::Context& ctx, Session& session, const SourceRecord& source, int days);
  int pollDaysForDevice(const std::string& id);
  void recordFetch(const std::string& id, core::SysTime t);
  void handleFetchError(const core::Error& err, const std::string& id, const std::string& name, int days);
  void handleSessionError(const core::Error& err, const std::string& id, const std::string& name);
  std::string cifLabel(const std::string& cif);
  void announceListing(const SourceRecord& source, int days);

  core::Status fetchMaxForDevice(const core::Context& ctx, const std::string& id, const std::string& cif);
  core::Status fetchMaxUSBDevice(const core::Context& ctx, const std::string& id, const std::string& cif);
  core::Status fetchMaxSoftCert(const core::Context& ctx, const std::string& id, const std::string& cif);
  core::Status fetchMaxList(const core::Context& ctx, Session& session, const SourceRecord& source,
                            const std::string& cif);
  std::string fetchMaxToastMessage(const std::string& displayName, const std::string& cif);

  std::vector<db::Message> dropIgnoredAndConvert(const MessagesResponse& listing, const SourceRecord& source);
  struct Downloaded;
  // Writes downloaded documents, `batch` and then what `more` hands over
  // while they are written, and records their paths in one commit; returns
  // how many were saved.
  int saveDocuments(std::vector<Downloaded> batch, const std::function<std::vector<Downloaded>()>& more,
                    const SourceRecord& source, const UploadQueue& upload, storage::DownloadsGate* gate);
  std::optional<core::SysTime> downloadDeferredUntil(const std::string& key);
  void registerDownloadFailure(const std::string& key);
  void clearDownloadFailure(const std::string& key);
  core::Status writeDocument(const std::string& path, std::string_view bytes);

  core::SysTime now() const;

  devices::Manager* manager_;
  config::Store& cfg_;
  db::Store* store_;
  core::Logger& logger_;
  const Endpoints where_;
  const applog::Log appLog_;
  std::chrono::minutes interval_;
  int defaultDays_;
  std::shared_ptr<devices::EventQueue> events_;

  // The retry delays, kept by the download loop and its writer.
  std::mutex backoffMu_;
  std::map<std::string, core::SysTime> downloadBackoff_;
  std::map<std::string, int> downloadAttempts_;
  // Touched only by the holder of the running flag (through its writer).
  std::set<std::string> sweptDirs_;

  std::atomic<int64_t> nextPollUnix_{0};
  std::atomic<int64_t> lastPollUnix_{0};
  std::atomic<bool> pollRunning_{false};
  // A requested cycle that found a full-history fetch running: it runs when
  // the fetch ends instead of being lost.
  std::atomic<bool> pollMissed_{false};
  std::atomic<bool> historyMissed_{false};

  mutable std::mutex hooksMu_;
  PollEmitter emit_;
  UploadQueue queueUpload_;
  storage::DownloadsGate* downloadsGate_ = nullptr;
  std::function<core::SysTime()> clock_;

  // The loop's inbox: requests in arrival order, one waiting trigger and one
  // waiting ready signal at most, device events up to the subscription's
  // capacity.
  std::mutex wakeMu_;
  std::condition_variable wakeCv_;
  std::deque<Wake> wakes_;
  std::set<std::string> historyCIFs_;  // companies waiting for Wake::History
  bool serving_ = false;
  std::jthread loopTask_;
  std::jthread eventsTask_;
  std::function<void()> stopLoop_;
};

}  // namespace norvane::spv
