#pragma once
// A long list of messages as one query returns it. The texts of all rows sit
// in a few large blocks instead of a string each: the unfiltered search of a
// full database hands back 100,000 messages, and as separate strings those
// are a million allocations and tens of megabytes of freshly touched memory.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace norvane::db {

struct Message;

// One row of a MessageList; the views stay valid as long as the list does.
struct MessageView {
  std::string_view ID;
  std::string_view DeviceID;
  std::string_view DeviceName;
  std::string_view Type;
  std::string_view CIF;
  std::string_view Details;
  std::string_view CreatedAt;
  std::string_view CreatedAtISO;
  std::string_view DownloadPath;
  std::string_view UploadedAt;
  std::string_view ZarnSyncedAt;

  Message toMessage() const;
  bool operator==(const Message& m) const;
};

class MessageList {
 public:
  MessageList();
  ~MessageList();
  MessageList(MessageList&&) noexcept;
  MessageList& operator=(MessageList&&) noexcept;
  MessageList(const MessageList&) = delete;
  MessageList& operator=(const MessageList&) = delete;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  MessageView operator[](std::size_t i) const;
  std::vector<Message> toMessages() const;

  class iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = MessageView;
    using difference_type = std::ptrdiff_t;
    using reference = MessageView;
    using pointer = void;
    iterator() = default;
    MessageView operator*() const { return (*list_)[i_]; }
    MessageView operator[](difference_type n) const { return (*list_)[i_ + std::size_t(n)]; }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    iterator operator++(int) {
      auto t = *this;
      ++i_;
      return t;
    }
    iterator& operator--() {
      --i_;
      return *this;
    }
    iterator operator--(int) {
      auto t = *this;
      --i_;
      return t;
    }
    iterator& operator+=(difference_type n) {
      i_ += std::size_t(n);
      return *this;
    }
    iterator& operator-=(difference_type n) {
      i_ -= std::size_t(n);
      return *this;
    }
    friend iterator operator+(iterator a, difference_type n) { return a += n; }
    friend iterator operator+(difference_type n, iterator a) { return a += n; }
    friend iterator operator-(iterator a, difference_type n) { return a -= n; }
    friend difference_type operator-(const iterator& a, const iterator& b) {
      return difference_type(a.i_) - difference_type(b.i_);
    }
    friend bool operator==(const iterator& a, const iterator& b) { return a.i_ == b.i_; }
    friend auto operator<=>(const iterator& a, const iterator& b) { return a.i_ <=> b.i_; }

   private:
    friend class MessageList;
    iterator(const MessageList* l, std::size_t i) : list_(l), i_(i) {}
    const MessageList* list_ = nullptr;
    std::size_t i_ = 0;
  };
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, size()}; }

  // Filling, for the store: reserve the expected rows, then add each row's
  // ten stored texts in column order (id, device_id, type, cif, details,
  // created_at, created_at_iso, download_path, uploaded_at, zarn_synced_at)
  // with the index of its source's name from addName.
  void reserve(std::size_t rows);
  std::uint32_t addName(std::string_view name);
  void add(const std::string_view (&texts)[10], std::uint32_t nameIndex);

 private:
  struct Row {
    const char* base;
    std::uint32_t end[10];  // where each text ends, counted from base
    std::uint32_t name;
  };
  // A piece of memory of its own; large ones come straight from the kernel
  // as huge pages where it offers them.
  class Block {
   public:
    explicit Block(std::size_t bytes);
    ~Block();
    Block(Block&& o) noexcept;
    Block& operator=(Block&&) = delete;
    char* data() const { return p_; }
    std::size_t size() const { return n_; }

   private:
    char* p_ = nullptr;
    std::size_t n_ = 0;
    bool mapped_ = false;
  };
  char* room(std::size_t bytes);

  std::vector<Block> blocks_;     // the texts
  std::vector<Block> rowBlocks_;  // the rows, in the last one
  Row* rows_ = nullptr;
  std::size_t size_ = 0, capacity_ = 0;
  std::vector<std::string> names_;
  char* cur_ = nullptr;
  std::size_t left_ = 0;
};

}  // namespace norvane::db
