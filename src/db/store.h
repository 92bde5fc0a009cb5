#pragma once
// The local message database "norvane.db": SPV messages per source, the
// sources' names, company labels and the token PIN rows.
#ifdef _WIN32
// <windows.h> names GetMessage a macro for GetMessageW, which would rename
// Store::GetMessage in any file that sees both. Included here first, its
// guard keeps later includes from defining it again.
#include <windows.h>
#undef GetMessage
#endif

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "core/time.h"
#include "db/message_list.h"
#include "db/password_backend.h"
#include "db/rwlock.h"
#include "db/sqlite.h"

namespace norvane::db {

// "message not found": a change that matched no row.
extern const core::Error ErrMessageNotFound;
// Every operation after Close.
extern const core::Error ErrClosed;
// A page's cursor that is not one of ours, or belongs to another search.
extern const core::Error ErrInvalidCursor;
// A page's limit below 1.
extern const core::Error ErrInvalidLimit;

struct Message {
  std::string ID;
  std::string DeviceID;
  std::string DeviceName;  // the source's friendly name; not stored with the message
  std::string Type;
  std::string CIF;
  std::string Details;
  std::string CreatedAt;
  std::string CreatedAtISO;
  std::string DownloadPath;
  std::string UploadedAt;
  std::string ZarnSyncedAt;
  bool operator==(const Message&) const = default;
};

struct CIFInfo {
  std::string CIF;
  std::string Label;
  int64_t MessageCount = 0;
  std::string LastSync;
  std::string LastUpload;
  bool operator==(const CIFInfo&) const = default;
};
void to_json(nlohmann::json& j, const CIFInfo& c);

// Where one message's document was written.
struct DownloadPath {
  std::string messageID;
  std::string path;
};

// One page of the message screen's list.
struct MessagePage {
  MessageList rows;
  std::string next;    // the cursor of the following page; empty after the last
  int64_t total = -1;  // rows the whole search matches; -1 when not counted (a search with text)
};

struct Device {
  std::string ID;
  std::string FriendlyName;
  std::string HardwareName;
  core::SysTime LastSeen{};
};

class Store final : public PasswordBackend {
 public:
  static constexpr const char* kFileName = "norvane.db";

  // Creates the folder (owner-only) when missing, opens norvane.db in it and
  // brings its schema up to date.
  static core::Result<std::unique_ptr<Store>> NewStore(const std::filesystem::path& folder);
  ~Store() override;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Waits for running operations, then closes; later calls fail with ErrClosed.
  core::Status Close();

  core::Status UpsertDevice(const Device& d);

  // Returns the messages not stored for this source before, in input order.
  core::Result<std::vector<Message>> UpsertMessages(const std::string& deviceID, std::vector<Message> messages);
  core::Result<std::vector<Message>> GetPendingMessages(const std::string& deviceID);
  core::Result<std::vector<Message>> GetMessagesByDevice(const std::string& deviceID, int limit);
  core::Result<std::vector<Message>> GetAllMessages();
  core::Result<std::optional<Message>> GetMessage(const std::string& deviceID, const std::string& messageID);
  core::Result<std::optional<Message>> GetMessageByDownloadPath(const std::string& path);
  core::Status UpdateDownloadPath(const std::string& deviceID, const std::string& messageID, const std::string& path);
  // Several paths of one source in one transaction (one sync of the log);
  // returns the ids that matched no message. On an error nothing is set.
  core::Result<std::vector<std::string>> UpdateDownloadPaths(const std::string& deviceID,
                                                             std::span<const DownloadPath> paths);
  core::Status UpdateUploadedAtByPath(const std::string& path, const std::string& time);
  core::Status UpdateZarnSyncedAt(const std::string& deviceID, const std::string& messageID, const std::string& time);
  core::Result<std::vector<Message>> GetUnsyncedMessages(const std::string& cif);
  // The list the message screen shows, newest first; rows as views into
  // the returned list.
  core::Result<MessageList> SearchMessages(const std::string& query, const std::string& cif, const std::string& type,
                                           const std::string& from, const std::string& to);
  // The same list a page at a time: at most `limit` rows (capped at
  // kMaxPageLimit) after the row `cursor` names (empty: from the start).
  // The cursor names a row's place in the order, not a count of rows, so
  // messages arriving between two pages neither repeat nor skip a row. A
  // cursor "@N" asks for the page that starts at row N (a view jumping far
  // down the list); its next cursor is an ordinary one.
  static constexpr int64_t kMaxPageLimit = 1000;
  core::Result<MessagePage> SearchMessagesPage(const std::string& query, const std::string& cif,
                                               const std::string& type, const std::string& from, const std::string& to,
                                               const std::string& cursor, int64_t limit);
  // How many rows SearchMessages would return.
  core::Result<int64_t> SearchMessagesCount(const std::string& query, const std::string& cif, const std::string& type,
                                            const std::string& from, const std::string& to);
  core::Result<int64_t> RewriteDownloadPathPrefix(const std::string& oldPrefix, const std::string& newPrefix);

  core::Result<std::vector<std::string>> GetUniqueCIFs();
  core::Result<std::vector<std::string>> GetUniqueMonths();
  core::Result<std::vector<std::string>> GetUniqueTypes();
  core::Result<std::vector<std::string>> DeviceIDsForCIF(const std::string& cif);
  core::Result<std::vector<CIFInfo>> GetCIFsWithLabels();
  core::Result<std::vector<std::string>> GetCIFsWithoutLabels();
  core::Status SetCIFLabel(const std::string& cif, const std::string& label);
  core::Result<std::string> GetCIFLabel(const std::string& cif);
  core::Result<std::vector<std::string>> RemoveCIF(const std::string& cif);

  core::Result<std::string> GetDevicePassword(const std::string& deviceID) override;
  core::Status SetDevicePassword(const std::string& deviceID, const std::string& text) override;
  core::Status DeleteDevicePassword(const std::string& deviceID) override;
  core::Result<bool> HasDevicePassword(const std::string& deviceID) override;
  core::Status ReplaceDevicePasswordIf(const std::string& deviceID, const std::string& expected,
                                       const std::optional<std::string>& next) override;

  // For tests: how long a text search's page walks the time index before
  // it asks the text index (in checks of a thousand steps; 0: asks at once;
  // below 0: walks to the end).
  void setTextWalkBudgetForTesting(int64_t checks);
  // For tests: the lock every operation takes.
  RWLock& lockForTesting() { return mu_; }

 private:
  explicit Store(std::string path) : path_(std::move(path)) {}
  core::Status migrate(sqlite::Connection& c);
  core::Result<std::unique_ptr<sqlite::Connection>> acquire();
  void release(std::unique_ptr<sqlite::Connection> c);

  // Runs `fn` on a connection borrowed from the pool: `read` beside other
  // reads, `write` alone.
  template <class Fn>
  auto read(Fn&& fn) -> decltype(fn(std::declval<sqlite::Connection&>()));
  template <class Fn>
  auto write(Fn&& fn) -> decltype(fn(std::declval<sqlite::Connection&>()));
  template <class Lock, class Fn>
  auto borrow(Fn&& fn) -> decltype(fn(std::declval<sqlite::Connection&>()));

  std::string path_;
  RWLock mu_;
  bool closed_ = false;  // guarded by mu_
  // Idle connections; queries running together each take their own.
  std::mutex poolMu_;
  std::vector<std::unique_ptr<sqlite::Connection>> idle_;
  std::atomic<int64_t> textWalkChecks_{kTextWalkChecks};
  static constexpr int64_t kTextWalkChecks = 20;
};

}  // namespace norvane::db
