#pragma once
// The indented XML layout of SAGA's import files: no declaration, two spaces
// per level, empty elements as a start and an end tag, a final line feed.
#include <cstddef>
#include <string>
#include <string_view>

namespace norvane::sagaexport {

class XmlWriter {
 public:
  XmlWriter() = default;
  // A writer for a piece of a larger document that `append` joins in: its
  // elements start at `depth`, each on a new line.
  explicit XmlWriter(int depth) : depth_(depth), piece_(true) {}

  void reserve(std::size_t bytes) { out_.reserve(bytes); }
  void open(std::string_view name);
  void close(std::string_view name);
  void text(std::string_view name, std::string_view value);
  // Written only when the value is not empty.
  void optional(std::string_view name, std::string_view value) {
    if (!value.empty()) text(name, value);
  }
  // Text written by a piece writer whose depth is this writer's depth now.
  void append(std::string_view piece) { out_.append(piece); }
  std::string finish() { return std::move(out_); }

 private:
  void indent();
  std::string out_;
  int depth_ = 0;
  bool piece_ = false;
};

// Character data with markup characters, quotes, tab, LF and CR as
// references; characters XML cannot carry become U+FFFD.
void escapeText(std::string& out, std::string_view s);

}  // namespace norvane::sagaexport
