/*
 * Finds downloaded documents that still need uploading, queues their paths and posts them one at a
 * time. Start runs one thread for an immediate scan and another that repeats the scan at an
 * interval; both go from scanForNewFiles through QueueFile to processQueue, where uploadFile
 * builds the form and post sends it. mu_ guards the status, the queue, the set of uploaded paths
 * and the context. It is not recursive, and GetStatus and emit lock it themselves, so status
 * events must be sent after it is released.
 */
#include "upload/service.h"

#include <curl/curl.h>

#include <cstring>
#include <fstream>

#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "core/time.h"
#include "upload/multipart.h"

namespace norvane::upload {

namespace fs = std::filesystem;

// Found by argument lookup, which lets emitStatus pass an UploadStatus where emit takes a json
// payload.
void to_json(nlohmann::json& j, const UploadStatus& s) {
  j = nlohmann::json{{"uploading", s.uploading}, {"file_name", s.file_name},         {"progress", s.progress},
                     {"error", s.error},         {"last_uploaded", s.last_uploaded}, {"queue_size", s.queue_size}};
}

namespace {

std::optional<config::UploadConfig> readConfig(const fs::path& file, core::Logger& logger) {
  auto cfg = config::LoadUploadConfigFrom(file);
  if (!cfg) {
    NV_LOGF(logger, "upload: failed to load config.ini: {}", cfg.error().text());
    return std::nullopt;
  }
  return *cfg;
}

// Keeps at most 64 KiB of the answer but reports all of it as taken, because libcurl treats a
// smaller count as a write error and ends the transfer. With 61440 bytes held and 16384 arriving,
// 4096 are kept and 16384 returned.
size_t collect(char* data, size_t size, size_t n, void* out) {
  auto* s = static_cast<std::string*>(out);
  size_t len = size * n;
  if (s->size() < 64 * 1024) s->append(data, std::min(len, 64 * 1024 - s->size()));
  return len;
}

// A nonzero result makes libcurl abandon the transfer, so curl_easy_perform returns an error and
// Stop need not wait for the request timeout.
int abortWhenStopping(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::stop_token*>(p)->stop_requested() ? 1 : 0;
}

// The bytes are read as unsigned: as signed values, those of UTF-8 text from 0x80 up would be
// negative and count as below 0x20.
bool hasControl(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

}  // namespace

Service::Service(db::Store* db, core::Logger& logger, const fs::path& configIni, Options opts)
    : Service(db, logger, readConfig(configIni, logger), std::move(opts)) {}

Service::Service(db::Store* db, core::Logger& logger, std::optional<config::UploadConfig> cfg, Options opts)
    : db_(db), logger_(logger), cfg_(std::move(cfg)), opts_(std::move(opts)) {
  // An empty URL counts as no configuration. cfg_ does not change after this, so IsEnabled and
  // post read it without the lock.
  if (cfg_ && cfg_->URL.empty()) cfg_.reset();
}

// Both threads listen to stop_ and not to the token of their own jthread, so without this call the
// loop would never end and joining it would hang.
Service::~Service() {
  Stop();
}

void Service::SetContext(const core::AppContext& ctx) {
  std::lock_guard lk(mu_);
  ctx_ = ctx;
}

// The context is copied under the lock and used outside it, so a listener may call GetStatus
// without a deadlock. Events before SetContext are dropped.
void Service::emit(const std::string& name, const nlohmann::json& payload) {
  std::optional<core::AppContext> ctx;
  {
    std::lock_guard lk(mu_);
    ctx = ctx_;
  }
  if (ctx) ctx->Emit(name, payload);
}

void Service::emitStatus() {
  emit("upload-status", GetStatus());
}

UploadStatus Service::GetStatus() {
  std::lock_guard lk(mu_);
  return status_;
}

void Service::Start() {
  if (!IsEnabled()) {
    NV_LOGF(logger_, "upload: upload not configured, skipping");
    return;
  }
  std::lock_guard lk(mu_);
  if (started_) return;
  // Stays set after Stop, and a stop request cannot be taken back, so a service runs once.
  started_ = true;
  NV_LOGF(logger_, "upload: starting with URL {}", cfg_->URL);
  auto token = stop_.get_token();
  initialScan_ = std::jthread([this] { scanForNewFiles(); });
  loop_ = std::jthread([this, token] {
    // This mutex protects no data; the wait merely needs a lock to hold. The predicate is always
    // false, so a stray wake-up does not start a scan early.
    std::mutex m;
    std::unique_lock lk(m);
    for (;;) {
      // The ticker: woken early only by Stop.
      if (wake_.wait_for(lk, token, opts_.scanInterval, [] { return false; }), token.stop_requested()) return;
      lk.unlock();
      scanForNewFiles();
      processQueue();
      lk.lock();
    }
  });
}

// The stop request comes before the joins, as it ends the waits and the transfer the threads may
// be in. A second call finds nothing to join. It must not be called from either thread, which
// would then join itself.
void Service::Stop() {
  stop_.request_stop();
  wake_.notify_all();
  if (initialScan_.joinable()) initialScan_.join();
  if (loop_.joinable()) loop_.join();
}

void Service::QueueFile(const std::string& path) {
  if (!IsEnabled()) return;
  {
    std::lock_guard lk(mu_);
    // Matters when the upload succeeded but marking it in the database failed: the next scan
    // offers the path again, and this keeps it from being sent twice in one run.
    if (uploaded_.count(path)) return;
    for (const auto& q : queue_)
      if (q == path) return;
    queue_.push_back(path);
    status_.queue_size = static_cast<int>(queue_.size());
  }
  emitStatus();
}

void Service::scanForNewFiles() {
  if (!IsEnabled()) return;
  auto all = db_->GetAllMessages();
  if (!all) {
    NV_LOGF(logger_, "upload: failed to load messages: {}", all.error().text());
    return;
  }
  for (const auto& m : *all) {
    if (m.DownloadPath.empty() || !m.UploadedAt.empty()) continue;
    std::error_code ec;
    // The error_code form does not throw on a path that cannot be examined. A missing file is
    // skipped for now and looked at again by the next scan.
    if (!fs::exists(core::pathFromUtf8(m.DownloadPath), ec)) continue;
    QueueFile(m.DownloadPath);
  }
  processQueue();
}

void Service::processQueue() {
  auto token = stop_.get_token();
  while (!token.stop_requested()) {
    std::string path;
    {
      std::lock_guard lk(mu_);
      if (queue_.empty()) return;
      path = queue_.front();
      // The path leaves the queue before the upload. After a failure it is neither here nor in
      // uploaded_, so a later scan can queue it again.
      queue_.pop_front();
      status_.queue_size = static_cast<int>(queue_.size());
      status_.uploading = true;
      status_.file_name = core::pathToUtf8(core::pathFromUtf8(path).filename());
      status_.progress = 0;
      status_.error.clear();
    }
    emitStatus();
    auto st = uploadFile(path);
    // Carries the outcome out of the locked block, since emit takes mu_ itself.
    bool marked = false;
    {
      std::lock_guard lk(mu_);
      if (!st) {
        status_.error = st.error().text();
        NV_LOGF(logger_, "upload: failed to upload {}: {}", path, st.error().text());
      } else {
        uploaded_.insert(path);
        status_.last_uploaded = core::pathToUtf8(core::pathFromUtf8(path).filename());
        auto when = core::formatRFC3339(core::now());
        if (auto m = db_->UpdateUploadedAtByPath(path, when); !m)
          NV_LOGF(logger_, "upload: failed to mark uploaded for {}: {}", path, m.error().text());
        else
          marked = true;
        NV_LOGF(logger_, "upload: uploaded {}", path);
      }
      status_.uploading = false;
      status_.progress = 100;
    }
    // Emitted outside the lock; the mark above is one quick database write.
    if (marked) emit("history-updated", nullptr);
    emitStatus();
    std::mutex m;
    std::unique_lock lk(m);
    // Stop cuts this pause short through the token.
    wake_.wait_for(lk, token, opts_.pauseBetweenFiles, [] { return false; });
  }
}

core::Status Service::uploadFile(const std::string& path) {
  ASSIGN_OR_RETURN(MultipartForm form, readForm(path));
  return post(form);
}

// The file and what the database knows of its message, as one form; the
// progress shown is how much of the file has been read.
core::Result<MultipartForm> Service::readForm(const std::string& path) {
  const fs::path file = core::pathFromUtf8(path);
  std::ifstream in(file, std::ios::binary);
  if (!in) return core::fail(core::Error::wrap("failed to open file", core::Error(std::strerror(errno))));
  std::error_code ec;
  // Used for the progress figure only; the form takes whatever bytes are read. With a size of
  // 200000, the first block of 65536 bytes shows 32.
  auto size = fs::file_size(file, ec);
  if (ec) return core::fail(core::Error::wrap("failed to stat file", core::Error(ec.message())));

  MultipartForm form;
  // A failed lookup or an unknown path does not stop the upload: the file then goes without the
  // text fields. The fields must be added before BeginFile, because file data is appended to the
  // end of the body.
  auto meta = db_->GetMessageByDownloadPath(path);
  if (!meta) {
    NV_LOGF(logger_, "upload: failed to load metadata for {}: {}", path, meta.error().text());
  } else if (*meta) {
    const db::Message& m = **meta;
    form.AddField("id", m.ID);
    form.AddField("cif", m.CIF);
    form.AddField("tip", m.Type);
    form.AddField("mesaj", m.Details);
  }
  form.BeginFile("file", core::pathToUtf8(file.filename()));
  std::vector<char> buf(64 * 1024);
  uint64_t total = 0;
  while (in) {
    // The last read usually comes up short and sets the end-of-file state, but its bytes still
    // count, so gcount decides and not the stream state.
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    auto n = in.gcount();
    if (n <= 0) break;
    form.AppendFileData(std::string_view(buf.data(), static_cast<size_t>(n)));
    total += static_cast<uint64_t>(n);
    {
      std::lock_guard lk(mu_);
      status_.progress = size ? static_cast<int>(std::min<uint64_t>(100, total * 100 / size)) : 100;
    }
    emitStatus();
  }
  // Tells a real read error from the normal end of the file.
  if (in.bad()) return core::fail(core::Error::wrap("failed to copy file", core::Error(std::strerror(errno))));
  form.Close();
  return form;
}

// The form must outlive the transfer, because libcurl keeps a pointer to the body given as
// CURLOPT_POSTFIELDS and does not copy it.
core::Status Service::post(const MultipartForm& form) {
  // A token is one header value: a line break in it would add headers.
  if (hasControl(cfg_->Token))
    return core::fail(
        core::Error::wrap("failed to create request", core::Error("upload token holds a control character")));
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return core::fail(core::Error::wrap("failed to create request", core::Error("curl init")));
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, ("Content-Type: " + form.ContentType()).c_str());
  // A name without a value removes the header libcurl would otherwise add to large posts, and with
  // it the wait for a "100 Continue".
  headers = curl_slist_append(headers, "Expect:");
  if (!cfg_->Token.empty()) headers = curl_slist_append(headers, ("Authorization: Token " + cfg_->Token).c_str());
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> hdrGuard(headers, curl_slist_free_all);
  std::string body;
  auto token = stop_.get_token();
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, cfg_->URL.c_str());
  // Only the web: config.ini must not turn this into a file or mail client.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, form.Body().data());
  // The explicit size is needed because a document may hold zero bytes, where libcurl would
  // otherwise end the body.
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form.Body().size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(opts_.requestTimeout.count()));
  // Keeps libcurl from using signals for timeouts, which is unsafe with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, abortWhenStopping);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &token);
  if (!opts_.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, opts_.caFile.c_str());
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK)
    return core::fail(core::Error::wrap("failed to send request", core::Error(curl_easy_strerror(rc))));
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  // Redirects are not followed, so a 302 is a failure here as well.
  if (code < 200 || code > 299) return core::failf("server returned {}: {}", code, body);
  return {};
}

}  // namespace norvane::upload
