// A page of the message list asked with any search text and any cursor, as
// a page of the window (or anyone who reaches serve mode) may send them.
// Paged from the start, the pages joined must be the whole list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "db/store.h"

namespace db = norvane::db;

namespace {

db::Store& store() {
  // Opened and filled once per process, so each input searches the same 60 rows. The directory is
  // new, so no rows of an earlier run are in it.
  static std::unique_ptr<db::Store> s = [] {
    // mkdtemp writes the final name over the XXXXXX, which is why this is a string that can be
    // changed.
    std::string tmpl = (std::filesystem::temp_directory_path() / "norvane-fuzz-XXXXXX").string();
    std::filesystem::path dir = mkdtemp(tmpl.data());
    auto opened = db::Store::NewStore(dir);
    if (!opened) std::abort();
    // Quotes, % and _ have a meaning of their own in SQL text or LIKE patterns, and the others
    // bring non-ASCII letters and an empty text.
    const char* texts[] = {"Factura nr. 12", "Științe", "O'Brien 100%", "a_b \"c\"", "ß", ""};
    std::vector<db::Message> ms;
    for (int i = 0; i < 60; ++i) {
      db::Message m;
      m.ID = fmt::format("m{}", i);
      m.Type = texts[i % 6];
      m.CIF = fmt::format("RO{}", i % 4);
      m.Details = texts[(i + 2) % 6];
      // Six different dates, each shared by several rows, and no date on every ninth row: paging
      // must not lose or repeat rows whose dates are equal. Row 7 gets 2025-02-02, row 8 an empty
      // date.
      m.CreatedAtISO = i % 9 == 8 ? "" : fmt::format("2025-0{}-0{}T00:00:00Z", 1 + i % 3, 1 + i % 2);
      ms.push_back(std::move(m));
    }
    if (!(*opened)->UpsertMessages("dev", std::move(ms))) std::abort();
    return std::move(*opened);
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (in.empty()) return 0;
  // Shifted by 8 so that limits of zero and below occur too: byte 0 gives -8, 8 gives 0 and 255
  // gives 247, more than all the rows.
  int64_t limit = static_cast<int64_t>(static_cast<unsigned char>(in[0])) - 8;
  in.remove_prefix(1);
  // The search text ends at the first newline and the cursor is the rest. Without a newline,
  // substr takes everything and the cursor stays empty.
  size_t nl = in.find('\n');
  std::string query(in.substr(0, nl));
  std::string cursor(nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1));
  auto& s = store();
  auto page = s.SearchMessagesPage(query, "", "", "", "", cursor, limit);
  if (page && page->rows.size() > static_cast<size_t>(limit)) std::abort();
  // Only a walk from the start can equal the whole list, and only a positive limit moves it
  // forward.
  if (!cursor.empty() || limit <= 0) return 0;
  auto whole = s.SearchMessages(query, "", "", "", "");
  if (!whole) return 0;
  std::vector<std::string> joined;
  std::string next;
  // With 60 rows and at least one a page, 100 rounds are ample; the bound stops a cursor that
  // never becomes empty from looping for ever.
  for (int pages = 0; pages < 100; ++pages) {
    auto p = s.SearchMessagesPage(query, "", "", "", "", next, limit);
    if (!p) std::abort();
    for (auto m : p->rows) joined.push_back(std::string(m.ID));
    next = p->next;
    if (next.empty()) break;
  }
  if (joined.size() != whole->size()) std::abort();
  // The order must agree too, so a row repeated in place of a lost one is caught although the
  // sizes match.
  for (size_t i = 0; i < joined.size(); ++i)
    if (joined[i] != (*whole)[i].ID) std::abort();
  return 0;
}
