// Opening the database, the pool of connections its operations borrow, and
// closing it. The operations themselves live in store_*.cpp by subject.
#include "db/store.h"

#include <shared_mutex>

#include "core/files.h"
#include "db/store_queries.h"

namespace norvane::db {

const core::Error ErrMessageNotFound = core::Error::sentinel("message not found");
const core::Error ErrClosed = core::Error::sentinel("database is closed");

namespace {

constexpr int kBusyTimeoutMs = 5000;

// Memory-mapped reads: list queries walk most of the file, and reading it
// through the page cache directly saves a copy per page.
constexpr const char* kConnectionSetup = "PRAGMA mmap_size = 268435456";

Status setUpConnection(Connection& c) {
  c.setBusyTimeout(kBusyTimeoutMs);
  RETURN_IF_ERROR(c.exec(kConnectionSetup));
  return internal::addSearchFunctions(c);
}

}  // namespace

Result<std::unique_ptr<Connection>> Store::acquire() {
  {
    std::lock_guard l(poolMu_);
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      return c;
    }
  }
  auto c = Connection::open(path_);
  if (!c) return fail(c.error());
  RETURN_IF_ERROR(setUpConnection(*c));
  return std::make_unique<Connection>(std::move(*c));
}

void Store::release(std::unique_ptr<Connection> c) {
  std::lock_guard l(poolMu_);
  idle_.push_back(std::move(c));
}

Result<std::unique_ptr<Store>> Store::NewStore(const std::filesystem::path& folder) {
  if (auto st = core::makeDirs(folder, std::filesystem::perms::owner_all); !st)
    return fail(core::Error::wrap("create config dir", st.error()));
  std::string path = (folder / kFileName).string();
  auto conn = Connection::open(path);
  if (!conn) return fail(core::Error::wrap("open database", conn.error()));
  if (auto st = setUpConnection(*conn); !st) return fail(core::Error::wrap("open database", st.error()));
  // The journal mode is kept in the file; this also reads the header, so a
  // file that is not a database is refused here, untouched.
  auto wal = conn->prepare("PRAGMA journal_mode=WAL");
  if (!wal) return fail(core::Error::wrap("open database", wal.error()));
  if (auto r = wal->exec(); !r) return fail(core::Error::wrap("open database", r.error()));
  wal = Statement();

  std::unique_ptr<Store> store(new Store(path));
  if (auto st = store->migrate(*conn); !st) {
    (void)conn->close();
    return fail(core::Error::wrap("migrate", st.error()));
  }
  store->idle_.push_back(std::make_unique<Connection>(std::move(*conn)));
  return store;
}

Store::~Store() {
  (void)Close();
}

Status Store::Close() {
  std::unique_lock lock(mu_);
  if (closed_) return {};
  closed_ = true;
  std::vector<std::unique_ptr<Connection>> conns;
  {
    std::lock_guard l(poolMu_);
    conns.swap(idle_);
  }
  Status result;
  for (auto& c : conns) {
    auto st = c->close();
    if (!st && result) result = st;
  }
  return result;
}

}  // namespace norvane::db
