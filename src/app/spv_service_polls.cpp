// The facade's poll operations and the poller's emitter: manual polls, the
// full-history fetches on tasks of their own, the poll status, and the
// listeners that follow every "history-updated".
#include <mutex>
#include <thread>
#include <vector>

#include "app/spv_service.h"
#include "app/user_texts.h"
#include "applog/applog.h"
#include "core/strings.h"

namespace norvane::app {

// Runs polls and history fetches on behalf of the user, with the attached poller, the listeners
// and the running fetches kept in one state under one mutex. A poller must be attached before
// startPoller, which otherwise does nothing. Its events come back through pollerEmit, first to the
// application context and then to the listeners. Once stopPollTasks has set the stopped flag, no
// new fetch begins.
struct SpvService::PollState {
  std::mutex mu;
  spv::Poller* poller = nullptr;
  std::vector<std::function<void()>> historyListeners;
  std::vector<std::jthread> fetchTasks;
  bool stopped = false;
};

// The shared pointer remembers how to destroy the state, so code that sees only the forward
// declaration of PollState can still release it.
std::shared_ptr<SpvService::PollState> SpvService::newPollState() {
  return std::make_shared<PollState>();
}

void SpvService::AttachPoller(spv::Poller* poller) {
  std::lock_guard lk(polls_->mu);
  polls_->poller = poller;
  if (poller) poller->SetDownloadsGate(&downloadsGate_);
}

void SpvService::AddHistoryListener(std::function<void()> listener) {
  std::lock_guard lk(polls_->mu);
  polls_->historyListeners.push_back(std::move(listener));
}

void SpvService::startPoller(const core::AppContext& ctx) {
  spv::Poller* poller;
  {
    std::lock_guard lk(polls_->mu);
    poller = polls_->poller;
  }
  if (!poller) return;
  // The emitter is set before Start so that the first events already have somewhere to go. It
  // holds this, so the service must outlive the poller's use of it.
  poller->SetEmitter([this](const std::string& name, const nlohmann::json& payload) { pollerEmit(name, payload); });
  poller->Start(ctx.ctx);
}

void SpvService::pollerEmit(const std::string& name, const nlohmann::json& payload) {
  if (auto ctx = Context()) ctx->Emit(name, payload);
  if (name != "history-updated") return;
  std::vector<std::function<void()>> listeners;
  {
    std::lock_guard lk(polls_->mu);
    // Listeners are called from a copy, without the mutex, so one of them may itself call
    // AddHistoryListener or ask for the poll status without a deadlock.
    listeners = polls_->historyListeners;
  }
  for (auto& fn : listeners) fn();
}

void SpvService::stopPollTasks() {
  std::vector<std::jthread> tasks;
  {
    std::lock_guard lk(polls_->mu);
    polls_->stopped = true;
    // The tasks are moved out so that they are joined without the mutex. A fetch that emits
    // "history-updated" needs it in pollerEmit, and joining under the lock would then wait
    // forever.
    tasks.swap(polls_->fetchTasks);
  }
  // The application context has ended, so a fetch still listing ends soon.
  tasks.clear();
}

core::Status SpvService::SyncAll() {
  appLog_.Info("Sync", "manual sync triggered for all devices");
  std::lock_guard lk(polls_->mu);
  if (polls_->poller) polls_->poller->TriggerPoll();
  return {};
}

core::Status SpvService::SyncDevice(const std::string&) {
  // A poll always covers every source.
  appLog_.Info("Sync", "manual sync triggered for device");
  std::lock_guard lk(polls_->mu);
  if (polls_->poller) polls_->poller->TriggerPoll();
  return {};
}

core::Status SpvService::FetchMaxDevice(std::string deviceID) {
  appLog_.Info("FetchMax", "manual fetch max triggered for device {}", deviceID);
  auto ctx = Context();
  std::lock_guard lk(polls_->mu);
  // The flag is read under the same lock that stopPollTasks sets it under, so no task can slip in
  // after the list was taken. Success here means only that the request was accepted; a later
  // failure goes to the log.
  if (!polls_->poller || !ctx || polls_->stopped) return {};
  polls_->fetchTasks.emplace_back([this, poller = polls_->poller, app = ctx->ctx, id = std::move(deviceID)] {
    if (auto st = poller->FetchMaxDevice(app, id); !st)
      NV_LOGF(logger_, "fetchmax: error for {}: {}", id, userText(st.error()));
  });
  return {};
}

core::Status SpvService::FetchMaxCIF(std::string cif) {
  appLog_.Info("FetchMax", "manual fetch max triggered for CIF {}", cif);
  auto ctx = Context();
  std::lock_guard lk(polls_->mu);
  if (!polls_->poller || !ctx || polls_->stopped) return {};
  polls_->fetchTasks.emplace_back([this, poller = polls_->poller, app = ctx->ctx, cif = std::move(cif)] {
    if (auto st = poller->FetchMaxCIF(app, cif); !st)
      NV_LOGF(logger_, "fetchmax: error for CIF {}: {}", cif, userText(st.error(), companyLabel(cif)));
  });
  return {};
}

// Falls back to the trimmed code when there is no database, the read fails or the label is empty,
// so an error text always has something to name.
std::string SpvService::companyLabel(std::string_view rawCIF) {
  std::string cif(core::trimSpace(rawCIF));
  if (db_) {
    if (auto label = db_->GetCIFLabel(cif); label && !label->empty()) return *label;
  }
  return cif;
}

int64_t SpvService::GetLastPollTime() {
  std::lock_guard lk(polls_->mu);
  return polls_->poller ? polls_->poller->LastPollUnix() : 0;
}

bool SpvService::IsPollRunning() {
  std::lock_guard lk(polls_->mu);
  return polls_->poller && polls_->poller->IsPollRunning();
}

void SpvService::NotifyFrontendReady() {
  std::lock_guard lk(polls_->mu);
  if (polls_->poller) polls_->poller->NotifyFrontendReady();
}

}  // namespace norvane::app
