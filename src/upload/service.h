#pragma once
// Forwarding downloaded documents to the endpoint named in "config.ini"
// beside the executable. Every message whose document is on disk and not yet
// marked uploaded is sent as a multipart form with its metadata; on success
// the message is marked uploaded. Without a configuration the service stays
// idle for the whole run.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>

#include <nlohmann/json_fwd.hpp>

#include "config/config.h"
#include "core/app_context.h"
#include "core/error.h"
#include "core/log.h"
#include "db/store.h"
#include "upload/multipart.h"

namespace norvane::upload {

struct UploadStatus {
  bool uploading = false;
  std::string file_name;
  int progress = 0;
  std::string error;
  std::string last_uploaded;
  int queue_size = 0;
  bool operator==(const UploadStatus&) const = default;
};
void to_json(nlohmann::json& j, const UploadStatus& s);

struct Options {
  std::chrono::milliseconds scanInterval{std::chrono::seconds(30)};
  std::chrono::milliseconds pauseBetweenFiles{500};
  std::chrono::seconds requestTimeout{300};
  std::string caFile;  // an extra trusted CA bundle (the system's stay trusted)
};

class Service {
 public:
  // Reads `configIni`; a read failure is logged and leaves the service disabled.
  Service(db::Store* db, core::Logger& logger, const std::filesystem::path& configIni, Options opts = {});
  // With a configuration already read (tests).
  Service(db::Store* db, core::Logger& logger, std::optional<config::UploadConfig> cfg, Options opts = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  void SetContext(const core::AppContext& ctx);
  bool IsEnabled() const { return cfg_.has_value(); }
  void Start();
  // Ends the loop and any transfer in flight, and waits for both tasks.
  void Stop();
  void QueueFile(const std::string& path);
  UploadStatus GetStatus();

  // One scan and the queue worked, on the caller's task.
  void scanForNewFiles();
  void processQueue();

 private:
  core::Status uploadFile(const std::string& path);
  core::Result<MultipartForm> readForm(const std::string& path);
  core::Status post(const MultipartForm& form);
  void emitStatus();
  void emit(const std::string& name, const nlohmann::json& payload);

  db::Store* db_;
  core::Logger& logger_;
  std::optional<config::UploadConfig> cfg_;
  Options opts_;

  std::mutex mu_;
  UploadStatus status_;
  std::deque<std::string> queue_;
  std::set<std::string> uploaded_;
  std::optional<core::AppContext> ctx_;
  std::condition_variable_any wake_;
  std::stop_source stop_;
  std::jthread initialScan_, loop_;
  bool started_ = false;
};

}  // namespace norvane::upload
