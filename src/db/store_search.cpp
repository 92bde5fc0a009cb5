// The message screen's search: the text, company, type and period filters
// over every message, and the lists its filters offer.
#include <algorithm>

#include <sqlite3.h>

#include "core/strings.h"
#include "db/store.h"
#include "db/store_queries.h"

namespace norvane::db {

using internal::deviceNames;

namespace {

// Every row into one compact list, for the long lists.
Result<MessageList> readMessageList(Connection& c, Statement& st, size_t expected) {
  auto names = deviceNames(c);
  if (!names) return fail(names.error());
  internal::ListFiller fill(std::move(*names));
  MessageList out;
  out.reserve(expected);
  for (;;) {
    auto row = st.step();
    if (!row) return fail(row.error());
    if (!*row) break;
    fill.add(out, st);
  }
  return out;
}

// nv_contains(text, needle): whether `text` holds `needle`, ASCII letters
// compared without case and every other byte exactly. This is what
// LIKE '%needle%' does for a needle without "%" or "_", without LIKE's
// per-character pattern walk (the text search reads every row).
void containsFunction(sqlite3_context* ctx, int, sqlite3_value** argv) {
  auto* hay = reinterpret_cast<const unsigned char*>(sqlite3_value_text(argv[0]));
  int hayLen = sqlite3_value_bytes(argv[0]);
  auto* needle = reinterpret_cast<const unsigned char*>(sqlite3_value_text(argv[1]));
  int needleLen = sqlite3_value_bytes(argv[1]);
  if (!hay || !needle) {
    sqlite3_result_null(ctx);
    return;
  }
  auto fold = [](unsigned char c) -> unsigned char { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
  bool found = needleLen == 0;
  if (!found && needleLen <= hayLen) {
    unsigned char first = fold(needle[0]);
    for (int i = 0; i + needleLen <= hayLen && !found; ++i) {
      if (fold(hay[i]) != first) continue;
      int k = 1;
      while (k < needleLen && fold(hay[i + k]) == fold(needle[k])) ++k;
      found = k == needleLen;
    }
  }
  sqlite3_result_int(ctx, found ? 1 : 0);
}

// The text index's query for a piece of text: three-character sequences of
// it that must all be in the row (the index keeps no positions, so this
// names a few rows too many at times, never one too few). None when the
// index cannot answer: under three characters or not valid UTF-8.
//
// Each sequence costs the index a read of every row that holds it, and in
// an archive of invoices most of them ("fac", "000") are in every row; a
// long text asks for a few, spread over it, instead of all.
constexpr size_t kMaxSequences = 5;

std::optional<std::string> textIndexQuery(std::string_view text) {
  if (!core::validUTF8(text) || text.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<size_t> starts;  // where each character begins
  for (size_t i = 0; i < text.size(); ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
  if (starts.size() < 3) return std::nullopt;
  starts.push_back(text.size());
  std::vector<std::string_view> seen;
  for (size_t k = 0; k + 3 < starts.size(); ++k) {
    std::string_view tri = text.substr(starts[k], starts[k + 3] - starts[k]);
    if (std::find(seen.begin(), seen.end(), tri) == seen.end()) seen.push_back(tri);
  }
  std::string query;
  size_t n = std::min(seen.size(), kMaxSequences);
  for (size_t i = 0; i < n; ++i) {
    std::string_view tri = n == seen.size() ? seen[i] : seen[i * (seen.size() - 1) / (n - 1)];
    if (!query.empty()) query += " AND ";
    query += '"';
    for (char ch : tri) query += ch == '"' ? std::string("\"\"") : std::string(1, ch);
    query += '"';
  }
  return query;
}

}  // namespace

namespace internal {

void ListFiller::add(MessageList& out, Statement& st) {
  std::string_view texts[10];
  for (int i = 0; i < 10; ++i) texts[i] = st.view(i);
  // Rows of one source tend to come together: its name is looked up once.
  if (!haveLast_ || lastID_ != texts[1]) {
    lastID_.assign(texts[1]);
    auto it = names_.find(lastID_);
    lastName_ = out.addName(it == names_.end() ? std::string_view(lastID_) : std::string_view(it->second));
    haveLast_ = true;
  }
  out.add(texts, lastName_);
}

Status addSearchFunctions(Connection& c) {
  if (sqlite3_create_function_v2(c.handle(), "nv_contains", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                 nullptr, containsFunction, nullptr, nullptr, nullptr) != SQLITE_OK)
    return fail(c.lastError());
  return {};
}

}  // namespace internal

using internal::kSelectMessages;
using internal::queryTexts;

namespace internal {

SearchConditions searchConditions(const SearchFilter& f, TextPlan plan) {
  SearchConditions out;
  // Only these fixed condition texts enter the statement; every value is bound.
  const char* joiner = " WHERE ";
  auto add = [&](const char* cond) {
    out.where.append(joiner).append(cond);
    joiner = " AND ";
  };
  const std::string& query = f.query;
  auto addIndex = [&](std::string phrase) {
    // The index names the rows that can hold the text (it folds more
    // letters than the exact test, never fewer); only those are read.
    out.indexable = true;
    if (plan == TextPlan::scan) return;
    add("m.rowid IN (SELECT rowid FROM messages_text WHERE messages_text MATCH ?2)");
    out.args.push_back(std::move(phrase));
    out.narrowed = true;
  };
  if (query.find_first_of("%_") != std::string::npos) {
    // "%" and "_" in the query act as wildcards.
    add("(m.type LIKE ?1 OR m.cif LIKE ?1 OR m.details LIKE ?1)");
    out.args.push_back("%" + query + "%");
    // The text between the wildcards is plain text the matching row holds:
    // the index names the rows that can hold every piece of three
    // characters or more, and LIKE judges only those.
    std::string phrase;
    for (size_t start = 0; start <= query.size();) {
      size_t end = query.find_first_of("%_", start);
      if (end == std::string::npos) end = query.size();
      if (auto piece = textIndexQuery(std::string_view(query).substr(start, end - start))) {
        if (!phrase.empty()) phrase += " AND ";
        phrase += *piece;
      }
      start = end + 1;
    }
    if (!phrase.empty()) addIndex(std::move(phrase));
  } else if (!query.empty()) {
    add("(nv_contains(m.type, ?1) OR nv_contains(m.cif, ?1) OR nv_contains(m.details, ?1))");
    out.args.push_back(query);
    if (auto phrase = textIndexQuery(query)) addIndex(std::move(*phrase));
  }
  auto addArg = [&](const char* column, const char* op, std::string value) {
    out.args.push_back(std::move(value));
    out.where.append(joiner).append(column).append(op).append("?").append(std::to_string(out.args.size()));
    joiner = " AND ";
  };
  if (!f.cif.empty()) addArg("m.cif", " = ", f.cif);
  // A company's rows are far fewer than a type's: with both, the company's
  // index leads and the type is tested on its rows ("+" keeps the type's
  // index out).
  if (!f.type.empty()) addArg(f.cif.empty() ? "m.type" : "+m.type", " = ", f.type);
  if (!f.from.empty()) addArg("m.created_at_iso", " >= ", f.from);
  if (!f.to.empty()) addArg("m.created_at_iso", " <= ", f.to + "T23:59:59Z");
  return out;
}

void bindAll(Statement& st, const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) st.bind(static_cast<int>(i + 1), args[i]);
}

}  // namespace internal

using internal::bindAll;
using internal::searchConditions;

Result<MessageList> Store::SearchMessages(const std::string& query, const std::string& cif, const std::string& type,
                                          const std::string& from, const std::string& to) {
  auto cond = searchConditions({query, cif, type, from, to}, internal::TextPlan::index);
  std::string sql(kSelectMessages);
  sql += cond.where;
  // With a text condition few rows match, and sorting them beats walking
  // the whole time index to test each row ("+" keeps the index out). Rows of
  // the same moment follow their intake, so that every answer lists rows in
  // one order and a narrower answer is the wider one with rows left out (the
  // screen narrows lists it holds on that ground).
  sql +=
      query.empty() ? " ORDER BY m.created_at_iso DESC, m.rowid ASC" : " ORDER BY +m.created_at_iso DESC, m.rowid ASC";

  return read([&](Connection& c) -> Result<MessageList> {
    // Without a text condition the count comes from an index alone, and
    // knowing it spares the growing list its copies. Without any condition
    // the largest rowid bounds it at the cost of one lookup (room reserved
    // and never used is never touched).
    size_t expected = 0;
    if (query.empty()) {
      auto n = c.prepare(cond.where.empty() ? std::string("SELECT max(rowid) FROM messages")
                                            : "SELECT count(*) FROM messages m" + cond.where);
      if (!n) return fail(n.error());
      bindAll(*n, cond.args);
      auto row = n->step();
      if (!row) return fail(row.error());
      if (*row) expected = static_cast<size_t>(n->integer(0));
    }
    auto st = c.prepare(sql);
    if (!st) return fail(st.error());
    bindAll(*st, cond.args);
    return readMessageList(c, *st, expected);
  });
}

Result<std::vector<std::string>> Store::GetUniqueCIFs() {
  return read([&](Connection& c) {
    return queryTexts(c, "SELECT cif FROM message_companies WHERE cif <> '' ORDER BY cif ASC");
  });
}

Result<std::vector<std::string>> Store::GetUniqueMonths() {
  return read([&](Connection& c) {
    return queryTexts(c, "SELECT month FROM message_months WHERE month <> '' ORDER BY month DESC");
  });
}

Result<std::vector<std::string>> Store::GetUniqueTypes() {
  return read([&](Connection& c) {
    return queryTexts(c, "SELECT type FROM message_types WHERE type <> '' ORDER BY type ASC");
  });
}

}  // namespace norvane::db
