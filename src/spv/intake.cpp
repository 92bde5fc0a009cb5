// Message intake: a source's listing stored in the database, then every
// message without a document downloaded into the folder tree, one at a time
// over the source's session, each retried later with a growing delay.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <iterator>
#include <shared_mutex>
#include <thread>

#include "applog/applog.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/strings.h"
#include "spv/poller.h"
#include "spv/poller_log.h"
#include "storage/download_paths.h"

namespace norvane::spv {

using namespace std::chrono_literals;

namespace {

constexpr auto kDownloadTimeout = 30s;
// Documents are written under this name first and renamed into place, so a
// file under its final name is always whole.
constexpr std::string_view kPartPrefix = ".nvpart-";

std::string isoUTC(const std::string& createdAt) {
  auto t = ParseCreatedAt(createdAt);
  if (!t) return "";
  return core::formatRFC3339(*t);
}

core::SysTime creationTime(const db::Message& m, core::SysTime fallback) {
  if (!m.CreatedAtISO.empty()) {
    if (auto t = core::parseRFC3339(m.CreatedAtISO)) return *t;
  }
  if (auto t = ParseCreatedAt(m.CreatedAt)) return *t;
  return fallback;
}

// Leftovers of a write that an earlier run did not finish.
void removePartFiles(const std::filesystem::path& dir) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (core::pathToUtf8(it->path().filename()).starts_with(kPartPrefix)) std::filesystem::remove(it->path(), ec);
  }
}

}  // namespace

std::vector<db::Message> Poller::dropIgnoredAndConvert(const MessagesResponse& listing, const SourceRecord& src) {
  std::vector<db::Message> out;
  out.reserve(listing.Messages.size());
  for (const auto& m : listing.Messages) {
    if (!m.CIF.empty() && cfg_.IsCIFIgnored(m.CIF)) continue;
    db::Message row;
    row.ID = m.ID;
    row.DeviceID = src.ID;
    row.Type = m.Type;
    row.CIF = m.CIF;
    row.Details = m.Details;
    row.CreatedAt = m.CreatedAt;
    row.CreatedAtISO = isoUTC(m.CreatedAt);
    out.push_back(std::move(row));
  }
  return out;
}

void Poller::handleMessages(const core::Context& ctx, const Session& session, const MessagesResponse* listing,
                            const SourceRecord& src) {
  if (!listing) return;
  PollLog log(logger_, appLog_);
  DownloadFn download = [&session](const std::string& id, const core::Context& c) {
    return DownloadMessage(c, &session, id);
  };

  std::size_t n = listing->Messages.size();
  if (n >= kResponseCap) {
    appLog_.Warn(kPollerTag,
                 "ANAF returned {} messages for {}, at the {}-element response cap: the list may be incomplete", n,
                 src.FriendlyName, kResponseCap);
    appLog_.ToastWithOptions(
        "poller-truncat",
        fmt::format("ANAF a returnat numărul maxim de mesaje pentru {}; lista poate fi incompletă", src.FriendlyName),
        false, true, 0);
    log.process("response for {} may be truncated at {} messages", src.FriendlyName, n);
  }

  auto rows = dropIgnoredAndConvert(*listing, src);
  if (rows.empty()) {
    log.info("no messages for {} in the last window", src.FriendlyName);
    downloadPending(ctx, download, src);
    return;
  }
  // Newest first; rows whose date could not be read go last.
  std::stable_sort(rows.begin(), rows.end(), [](const db::Message& a, const db::Message& b) {
    if (a.CreatedAtISO.empty() != b.CreatedAtISO.empty()) return b.CreatedAtISO.empty();
    return a.CreatedAtISO > b.CreatedAtISO;
  });
  if (!store_) return;
  auto fresh = store_->UpsertMessages(src.ID, std::move(rows));
  if (!fresh) {
    log.error("failed to persist messages for {}: {}", src.FriendlyName, fresh.error().text());
    return;
  }
  auto pending = store_->GetPendingMessages(src.ID);
  if (!pending) {
    log.error("failed to get pending messages for {}: {}", src.FriendlyName, pending.error().text());
    return;
  }
  if (fresh->empty() && pending->empty()) {
    log.info("no new messages for {}", src.FriendlyName);
    appLog_.ToastDismiss("poller");
    return;
  }
  if (!fresh->empty()) {
    log.info("{} new message(s) for {}", fresh->size(), src.FriendlyName);
    appLog_.ToastWithOptions("poller", fmt::format("{} mesaje noi descărcate", fresh->size()), false, false, 0);
  }
  downloadPending(ctx, download, src);

  if (auto newest = store_->GetMessagesByDevice(src.ID, 1); newest && !newest->empty()) {
    if (auto st = cfg_.UpdateLastMessageID(src.ID, newest->front().ID); !st)
      log.process("failed to persist last message id for {}: {}", src.ID, st.error().text());
  }
  if (manager_) manager_->NotifyMessagesUpdated(src.ID);
  emit("history-updated");
}

// A document fetched and waiting for the disk.
struct Poller::Downloaded {
  db::Message message;
  core::SysTime created;
  std::string bytes;
  std::string key;
};

namespace {

// Hands downloaded documents from the download loop to the thread that
// writes them, so that the next download runs while the disk syncs the last
// one. Holds a few documents at most: a slow disk slows the downloads
// instead of filling memory.
template <class T>
class Handoff {
 public:
  explicit Handoff(std::size_t capacity) : capacity_(capacity) {}

  void push(T item) {
    std::unique_lock lk(mu_);
    space_.wait(lk, [&] { return items_.size() < capacity_; });
    items_.push_back(std::move(item));
    ready_.notify_one();
  }

  // Everything waiting, once there is something; empty once closed and drained.
  std::vector<T> take() {
    std::unique_lock lk(mu_);
    ready_.wait(lk, [&] { return !items_.empty() || closed_; });
    return takeLocked();
  }

  // Everything waiting now, maybe nothing.
  std::vector<T> poll() {
    std::lock_guard lk(mu_);
    return takeLocked();
  }

  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    ready_.notify_all();
  }

 private:
  std::vector<T> takeLocked() {
    std::vector<T> out;
    out.reserve(items_.size());
    for (auto& i : items_) out.push_back(std::move(i));
    items_.clear();
    space_.notify_all();
    return out;
  }

  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable ready_, space_;
  std::deque<T> items_;
  bool closed_ = false;
};

constexpr std::size_t kWriteAhead = 8;
// Paths recorded per commit at most while downloads keep arriving; the
// writer also commits whenever it has caught up with them.
constexpr std::size_t kCommitEvery = 32;

}  // namespace

int Poller::downloadPending(const core::Context& ctx, const DownloadFn& download, const SourceRecord& src) {
  if (!store_) return 0;
  PollLog log(logger_, appLog_);
  auto pending = store_->GetPendingMessages(src.ID);
  if (!pending) {
    log.error("failed to get pending messages for {}: {}", src.FriendlyName, pending.error().text());
    return 0;
  }
  if (pending->empty()) return 0;
  UploadQueue upload;
  storage::DownloadsGate* gate = nullptr;
  {
    std::lock_guard lk(hooksMu_);
    upload = queueUpload_;
    gate = downloadsGate_;
  }

  Handoff<Downloaded> handoff(kWriteAhead);
  int saved = 0;
  std::thread writer([&] {
    auto more = [&handoff] { return handoff.poll(); };
    for (auto batch = handoff.take(); !batch.empty(); batch = handoff.take())
      saved += saveDocuments(std::move(batch), more, src, upload, gate);
  });
  for (auto& m : *pending) {
    if (ctx.done()) break;
    std::string key = src.ID + ":" + m.ID;
    auto t = now();
    if (auto until = downloadDeferredUntil(key); until && *until > t) {
      log.process("skipping download for {} until {}", m.ID,
                  core::formatRFC3339(std::chrono::floor<std::chrono::seconds>(*until)));
      continue;
    }
    auto created = creationTime(m, t);
    log.appInfo("downloading message {} for {}", m.ID, src.FriendlyName);
    appLog_.ToastWithOptions("poller", fmt::format("Se descarcă documentul {}", m.ID), true, false, 0);

    auto [dctx, cancel] = ctx.withTimeout(kDownloadTimeout);
    auto bytes = download(m.ID, dctx);
    cancel();
    if (!bytes) {
      log.error("download failed for {}: {}", m.ID, bytes.error().text());
      registerDownloadFailure(key);
      continue;
    }
    handoff.push({std::move(m), created, *std::move(bytes), std::move(key)});
  }
  handoff.close();
  writer.join();
  return saved;
}

int Poller::saveDocuments(std::vector<Downloaded> docs, const std::function<std::vector<Downloaded>()>& more,
                          const SourceRecord& src, const UploadQueue& upload, storage::DownloadsGate* gate) {
  PollLog log(logger_, appLog_);
  std::vector<db::DownloadPath> paths;
  std::vector<std::size_t> written;  // into docs, beside paths
  {
    // Placed and recorded where the configuration says now: a move of the
    // downloads folder waits for these documents, or they for the move.
    std::shared_lock<std::shared_mutex> writing;
    if (gate) writing = gate->Writing();
    for (std::size_t i = 0;; ++i) {
      if (i == docs.size()) {
        if (paths.size() >= kCommitEvery) break;
        auto arrived = more();
        if (arrived.empty()) break;
        std::ranges::move(arrived, std::back_inserter(docs));
      }
      const auto& d = docs[i];
      const auto& m = d.message;
      auto path = storage::EnsureDownloadPath(cfg_.DownloadsDir(), src.ID, src.FriendlyName, m.Type, d.created, m.ID);
      if (!path) {
        log.process("unable to prepare download path for {}: {}", m.ID, path.error().text());
        continue;
      }
      if (auto st = writeDocument(*path, d.bytes); !st) {
        log.error("failed to write PDF for {}: {}", m.ID, st.error().text());
        registerDownloadFailure(d.key);
        continue;
      }
      paths.push_back({m.ID, *std::move(path)});
      written.push_back(i);
    }
    // One commit for all of them. A document on disk whose path was not
    // committed is downloaded again and written over the same name.
    auto missing = store_->UpdateDownloadPaths(src.ID, paths);
    if (!missing) {
      for (auto i : written) {
        log.error("failed to update download path for {}: {}", docs[i].message.ID, missing.error().text());
        registerDownloadFailure(docs[i].key);
      }
      return 0;
    }
    for (const auto& id : *missing) {
      auto at = std::ranges::find(paths, id, &db::DownloadPath::messageID) - paths.begin();
      log.error("failed to update download path for {}: {}", id, db::ErrMessageNotFound.text());
      registerDownloadFailure(docs[written[at]].key);
      paths[at].path.clear();
    }
  }
  int saved = 0;
  for (std::size_t k = 0; k < written.size(); ++k) {
    const auto& path = paths[k].path;
    if (path.empty()) continue;
    const auto& d = docs[written[k]];
    const auto& m = d.message;
    log.appInfo("[{}] ID={} CIF={} saved to {}", m.Type, m.ID, m.CIF, path);
    log.process("[{}] ID={} CIF={} Created={} saved to {}", m.Type, m.ID, m.CIF, m.CreatedAt, path);
    clearDownloadFailure(d.key);
    if (upload) upload(path);
    ++saved;
  }
  return saved;
}

core::Status Poller::writeDocument(const std::string& path, std::string_view bytes) {
  std::filesystem::path target = core::pathFromUtf8(path);
  auto dir = target.parent_path();
  if (sweptDirs_.insert(core::pathToUtf8(dir)).second) removePartFiles(dir);
  return core::writeFileAtomic(target, bytes, std::filesystem::perms(0600), std::string(kPartPrefix) + "*");
}

std::optional<core::SysTime> Poller::downloadDeferredUntil(const std::string& key) {
  std::lock_guard lk(backoffMu_);
  if (auto it = downloadBackoff_.find(key); it != downloadBackoff_.end()) return it->second;
  return std::nullopt;
}

void Poller::registerDownloadFailure(const std::string& key) {
  auto t = now();
  std::lock_guard lk(backoffMu_);
  int n = downloadAttempts_[key]++;
  downloadBackoff_[key] = t + downloadRetryDelay(n);
}

void Poller::clearDownloadFailure(const std::string& key) {
  std::lock_guard lk(backoffMu_);
  downloadAttempts_.erase(key);
  downloadBackoff_.erase(key);
}

}  // namespace norvane::spv
