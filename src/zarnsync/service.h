#pragma once
// Copies the downloaded SPV messages of the companies the user chose to the
// ZARN account, one at a time, and marks each one the platform accepted.
// Runs on its own task every five minutes and whenever it is triggered; does
// nothing while no account is signed in.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "api/zarn_client.h"
#include "applog/applog.h"
#include "auth/auth_service.h"
#include "config/config.h"
#include "core/app_context.h"
#include "core/log.h"
#include "db/store.h"

namespace norvane::zarnsync {

struct SyncStatus {
  bool running = false;
  std::string last_sync;
  int64_t pending = 0;
  std::string error;
  bool operator==(const SyncStatus&) const = default;
};
void to_json(nlohmann::json& j, const SyncStatus& s);

inline constexpr const char* kSyncTask = "company.SyncSpvMessage";

using EmitFunc = std::function<void(const std::string& name, const nlohmann::json& payload)>;

class Service {
 public:
  struct Options {
    std::string apiURL;  // the platform's address; "/api" is added
    std::shared_ptr<spv::HttpClient> http;
    std::chrono::milliseconds pause{500};  // after each message sent
    std::chrono::milliseconds tick{std::chrono::minutes(5)};
    std::chrono::milliseconds messageTimeout{std::chrono::minutes(3)};  // one message's request
    applog::Log appLog;                                                 // none: no application log
  };

  Service(auth::TokenSource* auth, config::Store* cfg, db::Store* store, core::Logger& logger, Options opts);
  ~Service();

  void SetContext(const core::AppContext& ctx);
  void SetEmitter(EmitFunc emit);
  void Start();
  // Ends the loop (a run in progress stops after its current message) and
  // waits for it.
  void Stop();
  // Asks for a run; while one is already waiting this one is dropped.
  void TriggerSync();
  SyncStatus GetStatus();

  // One run on the caller's task (the loop's work; tests and benchmarks).
  void syncAll();

 private:
  void loop(const std::stop_token& st);
  core::Result<int> syncCIF(zarn::Client& client, const std::string& cif);
  core::Status syncMessage(zarn::Client& client, const db::Message& m);
  void resolveCIFLabelsFromZarn(zarn::Client& client);
  void emitStatus();
  void emit(const std::string& name, const nlohmann::json& payload);

  auth::TokenSource* auth_;
  config::Store* cfg_;
  db::Store* store_;
  core::Logger& logger_;
  Options opts_;

  std::mutex mu_;  // running_, status_
  bool running_ = false;
  SyncStatus status_;

  std::mutex emitMu_;
  EmitFunc emit_;

  std::mutex loopMu_;
  std::condition_variable loopCv_;
  bool triggered_ = false;
  bool stopped_ = false;
  core::Context runCtx_;
  std::function<void()> cancelRun_;
  std::optional<core::AppContext> ctx_;
  std::jthread thread_;
};

}  // namespace norvane::zarnsync
