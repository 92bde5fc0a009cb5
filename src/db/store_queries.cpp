// The statement helpers the parts of the store share.
#include "db/store_queries.h"

namespace norvane::db {

namespace internal {

// Runs one statement with args bound in order from ?1, since SQLite numbers parameters from 1; a
// step that fails midway discards the rows already gathered.
Result<std::vector<std::string>> queryTexts(Connection& c, std::string_view sql,
                                            std::initializer_list<std::string_view> args) {
  auto st = c.prepare(sql);
  if (!st) return fail(st.error());
  int i = 1;
  for (auto a : args) st->bind(i++, a);
  std::vector<std::string> out;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    out.emplace_back(st->view(0));
  }
  return out;
}

Result<int64_t> change(Connection& c, std::string_view sql, std::initializer_list<std::string_view> args) {
  auto st = c.prepare(sql);
  if (!st) return fail(st.error());
  int i = 1;
  for (auto a : args) st->bind(i++, a);
  RETURN_IF_ERROR(st->exec());
  // Zero rows matched is a success here, so a caller that needs the row to exist must test the
  // count.
  return c.changes();
}

}  // namespace internal

}  // namespace norvane::db
