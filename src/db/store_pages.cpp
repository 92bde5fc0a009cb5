// The message screen's list a page at a time, for archives too large to
// send whole: a cursor that names where the last page ended, and counts
// taken from the summaries instead of the messages.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

#include <fmt/format.h>
#include <sqlite3.h>

#include "core/strings.h"
#include "db/store.h"
#include "db/store_queries.h"

namespace norvane::db {

const core::Error ErrInvalidCursor = core::Error::sentinel("invalid cursor");
const core::Error ErrInvalidLimit = core::Error::sentinel("invalid limit");

using internal::bindAll;
using internal::deviceNames;
using internal::SearchConditions;
using internal::searchConditions;
using internal::SearchFilter;
using internal::TextPlan;

namespace {

// The message query with each row's rowid, which orders rows of the same moment.
constexpr std::string_view kSelectPage =
    "SELECT m.id, m.device_id, m.type, m.cif, m.details, "
    "m.created_at, m.created_at_iso, m.download_path, m.uploaded_at, m.zarn_synced_at, m.rowid "
    "FROM messages m";

// Rows after the cursor's row in the list's order (newest first, then by
// intake). The first condition is a range of the time index; the second
// skips the rows of the cursor's own moment already shown.
constexpr std::string_view kAfterCursor = "{0}m.created_at_iso <= ?{1} AND (m.created_at_iso < ?{1} OR m.rowid > ?{2})";

// Which search a cursor belongs to: FNV-1a over the five conditions, each
// preceded by its length so that no two searches run together.
uint64_t searchDigest(const SearchFilter& f) {
  uint64_t h = 14695981039346656037ULL;
  auto mix = [&](std::string_view s) {
    auto byte = [&](unsigned char b) {
      h ^= b;
      h *= 1099511628211ULL;
    };
    for (size_t n = s.size(), i = 0; i < 8; ++i) byte(static_cast<unsigned char>(n >> (8 * i)));
    for (char ch : s) byte(static_cast<unsigned char>(ch));
  };
  for (const std::string* s : {&f.query, &f.cif, &f.type, &f.from, &f.to}) mix(*s);
  return h;
}

// Where a page ended: the last row's time and rowid.
struct Position {
  std::string createdAtISO;
  int64_t rowid = 0;
};

constexpr std::string_view kCursorPrefix = "c1.";
constexpr std::string_view kJumpPrefix = "@";
constexpr int64_t kMaxJump = 10'000'000;
constexpr size_t kMaxCursor = 512;

// "c1.<digest, 16 hex>.<rowid>.<time as hex>": opaque to the page, which
// only hands it back.
std::string encodeCursor(const SearchFilter& f, const Position& p) {
  return fmt::format("{}{:016x}.{}.{}", kCursorPrefix, searchDigest(f), p.rowid, core::hexLower(p.createdAtISO));
}

// The whole text as a number of the base, without sign; none otherwise.
template <class T>
std::optional<T> number(std::string_view text, int base = 10) {
  T v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

core::Result<Position> decodeCursor(const SearchFilter& f, std::string_view cursor) {
  // Ours are written in lower case only.
  if (cursor.size() > kMaxCursor || !cursor.starts_with(kCursorPrefix) ||
      std::ranges::any_of(cursor, [](char ch) { return ch >= 'A' && ch <= 'Z'; }))
    return fail(ErrInvalidCursor);
  cursor.remove_prefix(kCursorPrefix.size());
  size_t dot1 = cursor.find('.'), dot2 = dot1 == std::string_view::npos ? dot1 : cursor.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || dot1 != 16) return fail(ErrInvalidCursor);
  auto digest = number<uint64_t>(cursor.substr(0, 16), 16);
  auto rowid = number<uint64_t>(cursor.substr(dot1 + 1, dot2 - dot1 - 1));
  // A cursor of another search would start that search's list at a place of
  // this one.
  if (!digest || *digest != searchDigest(f) || !rowid || *rowid > INT64_MAX) return fail(ErrInvalidCursor);
  std::string_view time = cursor.substr(dot2 + 1);
  if (time.size() % 2 != 0) return fail(ErrInvalidCursor);
  Position p{.createdAtISO = {}, .rowid = static_cast<int64_t>(*rowid)};
  for (size_t i = 0; i < time.size(); i += 2) {
    auto byte = number<unsigned>(time.substr(i, 2), 16);
    if (!byte) return fail(ErrInvalidCursor);
    p.createdAtISO += static_cast<char>(*byte);
  }
  return p;
}

// Reads at most `limit` rows of a statement asked for one more; the cursor
// of the next page when that one more was there.
Result<MessagePage> readPage(Connection& c, Statement& st, const SearchFilter& f, size_t limit) {
  auto names = deviceNames(c);
  if (!names) return fail(names.error());
  internal::ListFiller fill(std::move(*names));
  MessagePage page;
  page.rows.reserve(limit);
  Position last;
  for (;;) {
    auto row = st.step();
    if (!row) return fail(row.error());
    if (!*row) break;
    if (page.rows.size() == limit) {
      page.next = encodeCursor(f, last);
      break;
    }
    fill.add(page.rows, st);
    last.createdAtISO.assign(st.view(6));
    last.rowid = st.integer(10);
  }
  return page;
}

// The page's statement: the conditions, the rows after the cursor, the
// list's order and one row more than the page holds.
std::string pageSQL(const SearchConditions& cond, bool afterCursor, bool sortMatches, size_t limit, int64_t skip) {
  std::string sql(kSelectPage);
  sql += cond.where;
  if (afterCursor)
    sql +=
        fmt::format(kAfterCursor, cond.where.empty() ? " WHERE " : " AND ", cond.args.size() + 1, cond.args.size() + 2);
  // The time index gives rows in the list's order as it walks; the text
  // index's few rows are sorted instead ("+" keeps the time index out).
  sql += sortMatches ? " ORDER BY +m.created_at_iso DESC, m.rowid ASC" : " ORDER BY m.created_at_iso DESC, m.rowid ASC";
  sql += " LIMIT " + std::to_string(limit + 1);
  if (skip > 0) sql += " OFFSET " + std::to_string(skip);
  return sql;
}

bool isDate(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

Result<int64_t> countOne(Connection& c, const std::string& sql, const std::vector<std::string>& args) {
  auto st = c.prepare(sql);
  if (!st) return fail(st.error());
  bindAll(*st, args);
  auto row = st->step();
  if (!row) return fail(row.error());
  return *row ? st->integer(0) : 0;
}

// The rows matching a search without text. Whole companies, types and
// months come from the summaries; what they cannot answer is counted on the
// page indexes (a company's rows, a type's rows in a period, the part of a
// month a period cuts).
Result<int64_t> countWithoutText(Connection& c, const SearchFilter& f) {
  bool dates = !f.from.empty() || !f.to.empty();
  if (!dates && f.cif.empty() && f.type.empty())
    return countOne(c, "SELECT coalesce(sum(n), 0) FROM message_companies", {});
  if (!dates && f.type.empty())
    return countOne(c, "SELECT coalesce((SELECT n FROM message_companies WHERE cif = ?1), 0)", {f.cif});
  if (!dates && f.cif.empty())
    return countOne(c, "SELECT coalesce((SELECT n FROM message_types WHERE type = ?1), 0)", {f.type});
  bool wellFormed = (f.from.empty() || isDate(f.from)) && (f.to.empty() || isDate(f.to));
  std::string fromMonth = f.from.substr(0, 7), toMonth = f.to.substr(0, 7);
  if (!f.cif.empty() || !f.type.empty() || !wellFormed || (!f.from.empty() && fromMonth == toMonth)) {
    auto cond = searchConditions(f, TextPlan::index);
    return countOne(c, "SELECT count(*) FROM messages m" + cond.where, cond.args);
  }
  // A period: the months strictly inside it from the summary (the rows
  // without a time when it has no start, as the search's own comparison
  // keeps them), and the months it starts and ends in on the time index.
  int64_t total = 0;
  {
    std::string sql = "SELECT coalesce(sum(n), 0) FROM message_months WHERE true";
    std::vector<std::string> args;
    if (!f.from.empty()) {
      args.push_back(fromMonth);
      sql += " AND month > ?" + std::to_string(args.size());
    }
    if (!f.to.empty()) {
      args.push_back(toMonth);
      sql += " AND month < ?" + std::to_string(args.size());
    }
    ASSIGN_OR_RETURN(total, countOne(c, sql, args));
  }
  if (!f.from.empty()) {
    // Every time of the month starts "YYYY-MM-", and "." follows "-".
    ASSIGN_OR_RETURN(int64_t n, countOne(c,
                                         "SELECT count(*) FROM messages WHERE created_at_iso >= ?1 "
                                         "AND created_at_iso < ?2",
                                         {f.from, fromMonth + "."}));
    total += n;
  }
  if (!f.to.empty()) {
    ASSIGN_OR_RETURN(int64_t n, countOne(c,
                                         "SELECT count(*) FROM messages WHERE created_at_iso >= ?1 "
                                         "AND created_at_iso <= ?2",
                                         {toMonth + "-", f.to + "T23:59:59Z"}));
    total += n;
  }
  return total;
}

// Stops a walk that has read its share of rows; the statement then fails
// with SQLITE_INTERRUPT and `spent` tells why.
struct WalkBudget {
  int64_t left;
  bool spent = false;
};
constexpr int kOpsPerCheck = 1000;
int spendWalk(void* p) {
  auto* b = static_cast<WalkBudget*>(p);
  if (--b->left > 0) return 0;
  b->spent = true;
  return 1;
}

}  // namespace

void Store::setTextWalkBudgetForTesting(int64_t checks) {
  textWalkChecks_.store(checks);
}

Result<MessagePage> Store::SearchMessagesPage(const std::string& query, const std::string& cif, const std::string& type,
                                              const std::string& from, const std::string& to, const std::string& cursor,
                                              int64_t limit) {
  if (limit <= 0) return fail(ErrInvalidLimit);
  size_t n = static_cast<size_t>(std::min<int64_t>(limit, kMaxPageLimit));
  SearchFilter f{query, cif, type, from, to};
  std::optional<Position> after;
  int64_t skip = 0;
  if (cursor.starts_with(kJumpPrefix)) {
    // "@N": the page that starts at the list's row N, for a view that jumps
    // far down the list; the pages after it go on from a cursor as usual.
    // Reaching it reads the N rows before it in the list's order.
    auto row = number<int64_t>(std::string_view(cursor).substr(kJumpPrefix.size()));
    if (!row || *row < 0 || *row > kMaxJump) return fail(ErrInvalidCursor);
    skip = *row;
  } else if (!cursor.empty()) {
    auto p = decodeCursor(f, cursor);
    if (!p) return fail(p.error());
    after = std::move(*p);
  }
  int64_t walkChecks = textWalkChecks_.load();

  return read([&](Connection& c) -> Result<MessagePage> {
    // One snapshot for the page and its count.
    RETURN_IF_ERROR(c.exec("BEGIN"));
    struct End {
      Connection& c;
      ~End() { (void)c.exec("COMMIT"); }
    } end{c};

    auto run = [&](const SearchConditions& cond, bool sortMatches) -> Result<MessagePage> {
      auto st = c.prepare(pageSQL(cond, after.has_value(), sortMatches, n, skip));
      if (!st) return fail(st.error());
      bindAll(*st, cond.args);
      if (after) {
        int next = static_cast<int>(cond.args.size());
        st->bind(next + 1, after->createdAtISO).bind(next + 2, after->rowid);
      }
      return readPage(c, *st, f, n);
    };

    std::optional<MessagePage> page;
    if (query.empty()) {
      ASSIGN_OR_RETURN(page, run(searchConditions(f, TextPlan::scan), false));
      ASSIGN_OR_RETURN(page->total, countWithoutText(c, f));
      return std::move(*page);
    }
    // A text found in many rows fills a page within the first rows of the
    // time index: walk it, testing each row. A rarer text would have the walk
    // read the whole archive, so the walk has a budget, and past it the text
    // index names the few rows that can match. A text the index cannot
    // answer (under three characters) walks to the end.
    auto scan = searchConditions(f, TextPlan::scan);
    if (!scan.indexable || (walkChecks != 0 && skip == 0)) {
      WalkBudget budget{walkChecks};
      if (scan.indexable && walkChecks > 0) sqlite3_progress_handler(c.handle(), kOpsPerCheck, spendWalk, &budget);
      auto walked = run(scan, false);
      sqlite3_progress_handler(c.handle(), 0, nullptr, nullptr);
      if (walked || !budget.spent) {
        if (!walked) return fail(walked.error());
        return std::move(*walked);
      }
    }
    return run(searchConditions(f, TextPlan::index), true);
  });
}

Result<int64_t> Store::SearchMessagesCount(const std::string& query, const std::string& cif, const std::string& type,
                                           const std::string& from, const std::string& to) {
  SearchFilter f{query, cif, type, from, to};
  return read([&](Connection& c) -> Result<int64_t> {
    if (query.empty()) return countWithoutText(c, f);
    auto cond = searchConditions(f, TextPlan::index);
    return countOne(c, "SELECT count(*) FROM messages m" + cond.where, cond.args);
  });
}

}  // namespace norvane::db
