#include "db/message_list.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "db/message_list_memory.h"
#include "db/store.h"

namespace norvane::db {

namespace {

constexpr std::size_t kFirstBlock = std::size_t(64) << 10;
constexpr std::size_t kLargestBlock = std::size_t(8) << 20;

// Large blocks given back, kept for the next list: the message screen asks
// for the whole list again and again, and memory fresh from the kernel must
// first be cleared by it, page by page (a sixth of a full listing's time).
// Bounded, so that at most this much stays with the process unused.
constexpr std::size_t kKeptBytes = std::size_t(64) << 20;

struct KeptBlocks {
  std::mutex mu;
  std::vector<std::pair<char*, std::size_t>> blocks;
  std::size_t bytes = 0;

  char* take(std::size_t len) {
    std::lock_guard lk(mu);
    for (auto it = blocks.begin(); it != blocks.end(); ++it) {
      if (it->second != len) continue;
      char* p = it->first;
      bytes -= len;
      blocks.erase(it);
      return p;
    }
    return nullptr;
  }
  bool keep(char* p, std::size_t len) {
    std::lock_guard lk(mu);
    if (bytes + len > kKeptBytes) return false;
    blocks.emplace_back(p, len);
    bytes += len;
    return true;
  }
};

KeptBlocks& keptBlocks() {
  static KeptBlocks* kept = new KeptBlocks;  // outlives every list, even static ones
  return *kept;
}

std::string_view text(const char* base, const std::uint32_t (&end)[10], int i) {
  std::uint32_t b = i == 0 ? 0 : end[i - 1];
  return {base + b, end[i] - b};
}

}  // namespace

// Memory for a large list is touched once and dropped soon after. Taking it
// from the kernel in huge pages costs one fault per 2 MiB instead of one per
// 4 KiB, which on a virtual machine is most of the time a big query takes.
MessageList::Block::Block(std::size_t bytes) : n_(bytes) {
  if (bytes >= kHugePage) {
    std::size_t len = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    if (char* kept = keptBlocks().take(len)) {
      p_ = kept;
      n_ = len;
      mapped_ = true;
      return;
    }
    if (char* mapped = mapBlock(len)) {
      p_ = mapped;
      n_ = len;
      mapped_ = true;
      return;
    }
  }
  p_ = static_cast<char*>(::operator new(bytes));
}

MessageList::Block::~Block() {
  if (!p_) return;
  if (mapped_) {
    if (!keptBlocks().keep(p_, n_)) unmapBlock(p_, n_);
  } else {
    ::operator delete(p_);
  }
}

MessageList::Block::Block(Block&& o) noexcept
    : p_(std::exchange(o.p_, nullptr)), n_(std::exchange(o.n_, 0)), mapped_(o.mapped_) {}

MessageList::MessageList() = default;
MessageList::~MessageList() = default;

MessageList::MessageList(MessageList&& o) noexcept
    : blocks_(std::move(o.blocks_)),
      rowBlocks_(std::move(o.rowBlocks_)),
      rows_(std::exchange(o.rows_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      capacity_(std::exchange(o.capacity_, 0)),
      names_(std::move(o.names_)),
      cur_(std::exchange(o.cur_, nullptr)),
      left_(std::exchange(o.left_, 0)) {}

MessageList& MessageList::operator=(MessageList&& o) noexcept {
  if (this != &o) {
    this->~MessageList();
    new (this) MessageList(std::move(o));
  }
  return *this;
}

void MessageList::reserve(std::size_t rows) {
  if (rows <= capacity_) return;
  Block b(rows * sizeof(Row));
  if (size_ > 0) std::memcpy(b.data(), rows_, size_ * sizeof(Row));
  rows_ = reinterpret_cast<Row*>(b.data());
  capacity_ = b.size() / sizeof(Row);
  // Earlier row storage goes as soon as the rows have moved.
  rowBlocks_.clear();
  rowBlocks_.push_back(std::move(b));
}

std::uint32_t MessageList::addName(std::string_view name) {
  for (std::size_t i = 0; i < names_.size(); ++i)
    if (names_[i] == name) return static_cast<std::uint32_t>(i);
  names_.emplace_back(name);
  return static_cast<std::uint32_t>(names_.size() - 1);
}

char* MessageList::room(std::size_t bytes) {
  if (bytes > left_) {
    std::size_t next = blocks_.empty() ? kFirstBlock : std::min(blocks_.back().size() * 2, kLargestBlock);
    blocks_.emplace_back(std::max(next, bytes));
    cur_ = blocks_.back().data();
    left_ = blocks_.back().size();
  }
  char* p = cur_;
  cur_ += bytes;
  left_ -= bytes;
  return p;
}

void MessageList::add(const std::string_view (&texts)[10], std::uint32_t nameIndex) {
  if (size_ == capacity_) reserve(std::max<std::size_t>(64, capacity_ * 2));
  std::size_t total = 0;
  for (auto t : texts) total += t.size();
  Row& r = rows_[size_];
  r.base = room(total);
  r.name = nameIndex;
  std::uint32_t at = 0;
  for (int i = 0; i < 10; ++i) {
    if (!texts[i].empty()) std::memcpy(const_cast<char*>(r.base) + at, texts[i].data(), texts[i].size());
    at += static_cast<std::uint32_t>(texts[i].size());
    r.end[i] = at;
  }
  ++size_;
}

MessageView MessageList::operator[](std::size_t i) const {
  const Row& r = rows_[i];
  MessageView v;
  v.ID = text(r.base, r.end, 0);
  v.DeviceID = text(r.base, r.end, 1);
  v.Type = text(r.base, r.end, 2);
  v.CIF = text(r.base, r.end, 3);
  v.Details = text(r.base, r.end, 4);
  v.CreatedAt = text(r.base, r.end, 5);
  v.CreatedAtISO = text(r.base, r.end, 6);
  v.DownloadPath = text(r.base, r.end, 7);
  v.UploadedAt = text(r.base, r.end, 8);
  v.ZarnSyncedAt = text(r.base, r.end, 9);
  v.DeviceName = names_[r.name];
  return v;
}

std::vector<Message> MessageList::toMessages() const {
  std::vector<Message> out;
  out.reserve(size_);
  for (auto v : *this) out.push_back(v.toMessage());
  return out;
}

Message MessageView::toMessage() const {
  Message m;
  m.ID = ID;
  m.DeviceID = DeviceID;
  m.DeviceName = DeviceName;
  m.Type = Type;
  m.CIF = CIF;
  m.Details = Details;
  m.CreatedAt = CreatedAt;
  m.CreatedAtISO = CreatedAtISO;
  m.DownloadPath = DownloadPath;
  m.UploadedAt = UploadedAt;
  m.ZarnSyncedAt = ZarnSyncedAt;
  return m;
}

bool MessageView::operator==(const Message& m) const {
  return ID == m.ID && DeviceID == m.DeviceID && DeviceName == m.DeviceName && Type == m.Type && CIF == m.CIF &&
         Details == m.Details && CreatedAt == m.CreatedAt && CreatedAtISO == m.CreatedAtISO &&
         DownloadPath == m.DownloadPath && UploadedAt == m.UploadedAt && ZarnSyncedAt == m.ZarnSyncedAt;
}

}  // namespace norvane::db
