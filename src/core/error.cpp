/*
 * Builds errors on shared, immutable records. Attaching an identity, cause or code fills in a
 * fresh copy of the record, so existing copies of an error never change. Lookups walk from the
 * outermost error down through its causes.
 */
#include "core/error.h"

namespace norvane::core {

Error Error::sentinel(std::string text) {
  Error e(std::move(text));
  auto rep = std::make_shared<Rep>(*e.rep_);
  rep->id = rep.get();  // unique and stable for the life of every copy
  e.rep_ = std::move(rep);
  return e;
}

Error Error::wrap(std::string_view context, const Error& cause) {
  std::string text;
  text.reserve(context.size() + 2 + cause.text().size());
  text.append(context).append(": ").append(cause.text());
  return withCause(std::move(text), cause);
}

Error Error::withCause(std::string text, const Error& cause) {
  Error e(std::move(text));
  auto rep = std::make_shared<Rep>(*e.rep_);
  rep->cause = std::make_shared<const Error>(cause);
  e.rep_ = std::move(rep);
  return e;
}

Error Error::withCode(int code) const {
  Error e = *this;
  // The copied record keeps id, so a sentinel with a code still matches the plain sentinel.
  auto rep = std::make_shared<Rep>(*rep_);
  rep->code = code;
  e.rep_ = std::move(rep);
  return e;
}

// Zero counts as no code: a wrapper with 0 around a cause with 404 gives 404.
int Error::code() const {
  for (const Error* e = this; e; e = e->cause())
    if (e->rep_->code) return e->rep_->code;
  return 0;
}

bool Error::is(const Error& target) const {
  // Ordinary errors all have a null id; without this check any two would match.
  if (!target.rep_->id) return false;
  for (const Error* e = this; e; e = e->cause())
    if (e->rep_->id == target.rep_->id) return true;
  return false;
}

}  // namespace norvane::core
