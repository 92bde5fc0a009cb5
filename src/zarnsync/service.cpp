/*
 * Sends stored messages and their documents to the ZARN platform from one background thread. The
 * loop wakes on a tick or on TriggerSync and calls syncAll, which gets a token, fills in missing
 * CIF labels, then runs syncCIF for each CIF switched on; syncMessage sends a single message.
 * runCtx_ is the parent of the request contexts, so cancelling it ends the pass. loopMu_ guards
 * the wake-up flags, mu_ the status and emitMu_ the emitter; mu_ must be free when emitStatus is
 * called, as GetStatus locks it.
 */
#include "zarnsync/service.h"

#include "api/api_service.h"
#include "applog/applog.h"
#include "core/files.h"
#include "core/time.h"

#include <set>

namespace norvane::zarnsync {

namespace {
constexpr const char* kTag = "ZarnSync";
}

void to_json(nlohmann::json& j, const SyncStatus& s) {
  j = {{"running", s.running}, {"last_sync", s.last_sync}, {"pending", s.pending}, {"error", s.error}};
}

Service::Service(auth::TokenSource* auth, config::Store* cfg, db::Store* store, core::Logger& logger, Options opts)
    : auth_(auth), cfg_(cfg), store_(store), logger_(logger), opts_(std::move(opts)) {
  std::tie(runCtx_, cancelRun_) = core::Context::background().withCancel();
}

Service::~Service() {
  Stop();
}

void Service::SetContext(const core::AppContext& ctx) {
  std::lock_guard lk(loopMu_);
  ctx_ = ctx;
  // The end of the run also ends a request in progress.
  ctx.ctx.onDone([cancel = cancelRun_] { cancel(); });
}

void Service::SetEmitter(EmitFunc emit) {
  std::lock_guard lk(emitMu_);
  emit_ = std::move(emit);
}

// The callback is copied under its lock and called outside it, so it may itself call SetEmitter or
// GetStatus.
void Service::emit(const std::string& name, const nlohmann::json& payload) {
  EmitFunc fn;
  {
    std::lock_guard lk(emitMu_);
    fn = emit_;
  }
  if (fn) fn(name, payload);
}

void Service::emitStatus() {
  emit("zarn-sync-status", GetStatus());
}

SyncStatus Service::GetStatus() {
  std::lock_guard lk(mu_);
  return status_;
}

void Service::Start() {
  std::lock_guard lk(loopMu_);
  // A second call does nothing, and neither does a call after Stop, since stopped_ is never
  // cleared.
  if (thread_.joinable() || stopped_) return;
  thread_ = std::jthread([this](const std::stop_token& st) { loop(st); });
}

// The flag is set under loopMu_ so the loop cannot miss it between testing its condition and going
// to sleep. The join happens outside the lock, because the loop needs loopMu_ to see the flag.
void Service::Stop() {
  {
    std::lock_guard lk(loopMu_);
    stopped_ = true;
  }
  loopCv_.notify_all();
  cancelRun_();
  if (thread_.joinable()) thread_.join();
}

// Requests made before the loop wakes merge into one pass. The loop clears the flag before it
// syncs, so a request during a pass brings one more.
void Service::TriggerSync() {
  {
    std::lock_guard lk(loopMu_);
    if (triggered_) return;
    triggered_ = true;
  }
  loopCv_.notify_all();
}

void Service::loop(const std::stop_token& st) {
  // The first timed pass comes one full tick after the start. A request does not move the
  // schedule: with a tick of 10 minutes and a request at minute 4, the next timed pass is still
  // due at minute 10.
  auto next = std::chrono::steady_clock::now() + opts_.tick;
  while (!st.stop_requested()) {
    {
      std::unique_lock lk(loopMu_);
      loopCv_.wait_until(lk, next, [&] { return stopped_ || triggered_; });
      if (stopped_) return;
      if (triggered_) {
        triggered_ = false;
      } else {
        next += opts_.tick;
      }
    }
    syncAll();
  }
}

void Service::syncAll() {
  if (!auth_->IsLoggedIn()) return;
  {
    std::lock_guard lk(mu_);
    // Only one pass runs at a time; a call that meets a running one returns without a status
    // event.
    if (running_) return;
    running_ = true;
    status_.running = true;
    status_.error.clear();
    status_.pending = 0;
  }
  emitStatus();
  // Clears the running state and reports it on every way out from here, early returns included.
  struct End {
    Service* s;
    ~End() {
      {
        std::lock_guard lk(s->mu_);
        s->running_ = false;
        s->status_.running = false;
      }
      s->emitStatus();
    }
  } end{this};

  auto token = auth_->GetAccessToken();
  if (!token) {
    opts_.appLog.Error(kTag, "failed to get access token: {}", token.error().text());
    // Declared after end and so destroyed before it: mu_ is free again when End locks it.
    std::lock_guard lk(mu_);
    status_.error = "auth error: " + token.error().text();
    return;
  }
  zarn::Client client =
      zarn::NewClient(api::platformBase(opts_.apiURL), {zarn::WithBearer(*token), zarn::WithHTTPClient(opts_.http)});

  // Comes before the check for enabled CIFs, so labels are filled in even when no CIF is switched
  // on.
  resolveCIFLabelsFromZarn(client);

  auto cifs = cfg_->GetZarnUploadCIFs();
  if (cifs.empty()) return;
  int total = 0, failed = 0;
  for (const auto& [cif, on] : cifs) {
    if (!on) continue;
    if (runCtx_.done()) break;
    auto n = syncCIF(client, cif);
    // An error here means the query for unsynced messages failed. Failures of single messages are
    // logged inside syncCIF and do not add to this count.
    if (!n) {
      opts_.appLog.Error(kTag, "error syncing CIF {}: {}", cif, n.error().text());
      ++failed;
      continue;
    }
    total += *n;
  }
  // The last sync time moves only when at least one message went through. It is cut to whole
  // seconds: 12:00:05.9 is stored as 12:00:05.
  if (total > 0) {
    std::string at = core::formatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(core::now()));
    if (auto st = cfg_->SetZarnLastSync(at); !st)
      NV_LOGF(logger_, "zarnsync: failed to store the last sync time: {}", st.error().text());
    {
      std::lock_guard lk(mu_);
      status_.last_sync = at;
    }
    opts_.appLog.Info(kTag, "synced {} messages total", total);
    emit("zarn-sync-complete", {{"synced", total}});
  }
  if (failed > 0) {
    std::lock_guard lk(mu_);
    status_.error = fmt::format("{} CIF(s) had sync errors", failed);
  }
}

// Returns how many messages were sent, also when the run ends midway. pending grows by the whole
// batch and drops by one per message sent: of five messages, one without a file and one failing,
// three are returned and two stay pending until the next pass resets the figure.
core::Result<int> Service::syncCIF(zarn::Client& client, const std::string& cif) {
  auto msgs = store_->GetUnsyncedMessages(cif);
  if (!msgs) return core::fail(core::Error::wrap("query unsynced", msgs.error()));
  if (msgs->empty()) return 0;
  {
    std::lock_guard lk(mu_);
    status_.pending += static_cast<int64_t>(msgs->size());
  }
  emitStatus();
  opts_.appLog.Info(kTag, "syncing {} messages for CIF {}", msgs->size(), cif);
  NV_LOGF(logger_, "zarnsync: syncing {} messages for CIF {}", msgs->size(), cif);

  int synced = 0;
  for (const auto& m : *msgs) {
    if (runCtx_.done()) break;
    if (m.DownloadPath.empty()) continue;
    if (auto st = syncMessage(client, m); !st) {
      opts_.appLog.Error(kTag, "failed to sync message {} (CIF {}): {}", m.ID, cif, st.error().text());
      NV_LOGF(logger_, "zarnsync: failed to sync message {} (CIF {}): {}", m.ID, cif, st.error().text());
      continue;
    }
    std::string at = core::formatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(core::now()));
    // Marked one at a time, so a pass cut short keeps the marks already made. A failed mark is
    // logged, and the message still counts as sent.
    if (auto st = store_->UpdateZarnSyncedAt(m.DeviceID, m.ID, at); !st)
      opts_.appLog.Error(kTag, "failed to mark message {} as synced: {}", m.ID, st.error().text());
    {
      std::lock_guard lk(mu_);
      --status_.pending;
    }
    emitStatus();
    NV_LOGF(logger_, "zarnsync: synced message {} (CIF {})", m.ID, cif);
    // Waits on runCtx_, which Stop cancels, and not in a plain sleep.
    if (opts_.pause.count() > 0) runCtx_.waitFor(opts_.pause);
    ++synced;
  }
  return synced;
}

core::Status Service::syncMessage(zarn::Client& client, const db::Message& m) {
  auto content = core::readFile(m.DownloadPath);
  if (!content) return core::fail(core::Error::wrap("open file", content.error()));
  zarn::Body body{
      {"cif", nlohmann::json(m.CIF)},
      {"identifier", nlohmann::json(m.ID)},
      {"detalii", nlohmann::json(m.Details)},
      {"message_type", nlohmann::json(m.Type)},
      {"id_solicitare", nlohmann::json("")},
      {"date", nlohmann::json(m.CreatedAtISO)},
      {"file", zarn::File{m.DownloadPath, std::move(*content)}},
  };
  // Derived from runCtx_, so the request is bound by both its own time limit and the end of the
  // run.
  auto [ctx, cancel] = runCtx_.withTimeout(opts_.messageTimeout);
  auto answer = client.RunTask(kSyncTask, &body, ctx);
  cancel();
  if (!answer) return core::fail(answer.error());
  if (*answer && (*answer)->is_object()) {
    const auto& a = **answer;
    auto ok = a.find("success");
    // A call that went through can still report failure in its answer. Only a boolean false
    // counts: {"success": false, "message": "x"} gives "task failed: x", while an answer without
    // the key, or with the text "false", passes as success.
    if (ok != a.end() && ok->is_boolean() && !ok->get<bool>()) {
      auto msg = a.find("message");
      return core::failf("task failed: {}", msg != a.end() && msg->is_string() ? msg->get<std::string>() : "");
    }
  }
  return {};
}

// Best effort: no failure here stops the pass. Only CIFs without a label are wanted, so a label
// already present is not replaced.
void Service::resolveCIFLabelsFromZarn(zarn::Client& client) {
  auto unlabeled = store_->GetCIFsWithoutLabels();
  if (!unlabeled || unlabeled->empty()) return;
  std::set<std::string> wanted(unlabeled->begin(), unlabeled->end());
  spv::Headers extra{{"x-app-slug", "erp"}};
  auto [ctx, cancel] = runCtx_.withTimeout(opts_.messageTimeout);
  auto answer = client.Do("GET", "/tasks/zarn_framework.getapp", nullptr, nullptr, &extra, ctx);
  cancel();
  if (!answer) {
    NV_LOGF(logger_, "zarnsync: failed to fetch ZARN tenants for label resolve: {}", answer.error().text());
    return;
  }
  if (!*answer) return;
  // find gives end() on json that is not an object, so an answer of another kind also stops here.
  auto tenants = (*answer)->find("tenants");
  if (tenants == (*answer)->end() || !tenants->is_array()) return;
  int named = 0;
  for (const auto& t : *tenants) {
    if (!t.is_object()) continue;
    std::string vatid, name;
    if (auto v = t.find("vatid"); v != t.end()) vatid = zarn::plainText(*v);
    if (auto n = t.find("name"); n != t.end() && n->is_string()) name = n->get<std::string>();
    if (vatid.empty() || name.empty() || !wanted.count(vatid)) continue;
    if (auto st = store_->SetCIFLabel(vatid, name); !st) continue;
    NV_LOGF(logger_, "zarnsync: resolved CIF label {} → {} from ZARN", vatid, name);
    ++named;
  }
  // One event covers all labels stored in this pass.
  if (named > 0) emit("cif-labels-updated", nullptr);
}

}  // namespace norvane::zarnsync
