/*
 * Holds the table of callable objects and methods and runs calls against it. Invoke looks the
 * method up, checks the argument list and runs the handler; Call wraps it to return a value, and
 * CallAsync runs it on the pool that callPool creates. mu_ guards the table, closed_ and running_,
 * but is not held while a handler runs. Close stops new asynchronous calls and waits until
 * running_ is zero, and the destructor goes through it.
 */
#include "shell/bridge.h"

#include "core/json.h"
#include "core/strings.h"

namespace norvane::shell {

const core::Error ErrUnknownObject = core::Error::sentinel("unknown object");
const core::Error ErrUnknownMethod = core::Error::sentinel("unknown method");
const core::Error ErrBadArguments = core::Error::sentinel("bad arguments");
const core::Error ErrShuttingDown = core::Error::sentinel("application is shutting down");

std::string jsonKind(const json& j) {
  switch (j.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return "number";
    case json::value_t::string:
      return "string";
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    default:
      // Binary and discarded values end here, the latter being what parseRequest gives for bad
      // text.
      return "unsupported value";
  }
}

std::string dumpJSON(const json& j, bool asciiOnly) {
  return core::jsonText(j, -1, asciiOnly);
}

std::string Reply::dump(bool asciiOnly) const {
  std::string out;
  dumpTo(out, asciiOnly);
  return out;
}

void Reply::dumpTo(std::string& out, bool asciiOnly) const {
  if (write_)
    write_(out, asciiOnly);
  else
    out += dumpJSON(value_, asciiOnly);
}

// A written reply is serialised and parsed again, so dump or dumpTo is cheaper when only the text
// is needed. Text that does not parse gives a discarded value, not an exception.
json Reply::value() const {
  if (!write_) return value_;
  return json::parse(dump(), nullptr, false);
}

json parseRequest(std::string_view text) {
  // Depth is checked on the raw text, before any tree is built. Callers must test the result with
  // is_discarded.
  if (!core::jsonDepthWithin(text, kMaxRequestDepth)) return json(json::value_t::discarded);
  return json::parse(text, nullptr, false);
}

Bridge::~Bridge() {
  Close();
}

void Bridge::AddObject(const std::string& qualified) {
  std::lock_guard lk(mu_);
  // Declaring an object again changes nothing, so methods already bound to it stay.
  for (const auto& o : objects_)
    if (o.qualified == qualified) return;
  auto dot = qualified.rfind('.');
  objects_.push_back(Object{qualified, dot == std::string::npos ? qualified : qualified.substr(dot + 1), {}});
}

void Bridge::addMethod(const std::string& object, const std::string& method, std::size_t arity, Handler h) {
  std::lock_guard lk(mu_);
  for (auto& o : objects_) {
    if (o.qualified == object || o.alias == object) {
      // Binding the same name again replaces the earlier handler and its arity.
      o.methods[method] = Method{arity, std::move(h)};
      return;
    }
  }
  // Binding to an undeclared object declares it.
  auto dot = object.rfind('.');
  Object o{object, dot == std::string::npos ? object : object.substr(dot + 1), {}};
  o.methods[method] = Method{arity, std::move(h)};
  objects_.push_back(std::move(o));
}

// Full names go first, so an alias cannot hide an object declared under exactly that name. If two
// objects share an alias, the one declared first answers. The caller must hold mu_ for as long as
// it uses the pointer, since adding an object may move the vector's elements.
const Bridge::Object* Bridge::find(const std::string& object) const {
  for (const auto& o : objects_)
    if (o.qualified == object) return &o;
  for (const auto& o : objects_)
    if (o.alias == object) return &o;
  return nullptr;
}

core::Result<json> Bridge::Call(const std::string& object, const std::string& method, const json& args) const {
  auto r = Invoke(object, method, args);
  if (!r) return core::fail(r.error());
  return r->value();
}

core::Result<Reply> Bridge::Invoke(const std::string& object, const std::string& method, const json& args) const {
  Handler handler;
  std::size_t arity = 0;
  std::string where;
  {
    std::lock_guard lk(mu_);
    const Object* o = find(object);
    if (!o)
      return core::fail(
          core::Error::withCause(fmt::format("unknown object {}", core::quote(object)), ErrUnknownObject));
    auto it = o->methods.find(method);
    if (it == o->methods.end())
      return core::fail(core::Error::withCause(fmt::format("unknown method {} of {}", core::quote(method), o->alias),
                                               ErrUnknownMethod));
    // Copied so that the handler can run after mu_ is released. Otherwise a long call would block
    // the others, and a handler that used the bridge itself would deadlock.
    handler = it->second.handler;
    arity = it->second.arity;
    where = o->alias + "." + method;
  }
  // Null arguments count as an empty list: a method without parameters runs, and one with a single
  // parameter reports "expected 1 argument, got 0".
  const json empty = json::array();
  const json& list = args.is_null() ? empty : args;
  if (!list.is_array())
    return core::fail(core::Error::withCause(
        fmt::format("{}: arguments must be an array, got {}", where, jsonKind(list)), ErrBadArguments));
  if (list.size() != arity)
    return core::fail(core::Error::withCause(
        fmt::format("{}: expected {} argument{}, got {}", where, arity, arity == 1 ? "" : "s", list.size()),
        ErrBadArguments));
  // Whatever a handler throws becomes an error result carrying the method's name, which keeps
  // exceptions away from the pool's workers.
  try {
    return handler(list);
  } catch (const std::exception& e) {
    return core::failf("{}: internal error: {}", where, e.what());
  } catch (...) {
    return core::failf("{}: internal error", where);
  }
}

void Bridge::CallAsync(std::string object, std::string method, json args, Done done) {
  bool refused = false;
  {
    std::lock_guard lk(mu_);
    // The check and the count share one lock, so Close either sees this call in running_ or has
    // already refused it.
    if (closed_)
      refused = true;
    else
      ++running_;
  }
  if (refused) {
    // A refused call is answered on the caller's thread, after mu_ has been released.
    if (done) done(core::fail(ErrShuttingDown));
    return;
  }
  callPool().async([this, object = std::move(object), method = std::move(method), args = std::move(args),
                    done = std::move(done)]() mutable {
    auto r = Invoke(object, method, args);
    if (done) {
      try {
        done(std::move(r));
      } catch (...) {  // NOLINT(bugprone-empty-catch): a failing reply must not end the worker; no one is left to hear
      }
    }
    // The count drops only after done has returned, so Close waits for the reply as well. For that
    // reason neither a handler started here nor done may call Close: it would wait for itself.
    std::lock_guard lk(mu_);
    --running_;
    idle_.notify_all();
  });
}

core::ThreadPool& Bridge::callPool() {
  // A mutex of its own lets the workers start without holding up calls that need mu_.
  std::lock_guard lk(poolMu_);
  if (!pool_) pool_ = std::make_unique<core::ThreadPool>(kCallThreads);
  return *pool_;
}

// May be called more than once. Invoke and Call do not look at closed_ and keep working
// afterwards.
void Bridge::Close() {
  std::unique_lock lk(mu_);
  closed_ = true;
  idle_.wait(lk, [&] { return running_ == 0; });
}

json Bridge::Describe() const {
  std::lock_guard lk(mu_);
  json out = json::array();
  for (const auto& o : objects_) {
    // Starts as an array so that an object without methods is listed with [] and not null. Methods
    // come out in name order, as the map keeps them.
    json methods = json::array();
    for (const auto& [name, m] : o.methods) methods.push_back({{"name", name}, {"arity", m.arity}});
    out.push_back({{"object", o.qualified}, {"methods", methods}});
  }
  return out;
}

std::size_t Bridge::Running() const {
  std::lock_guard lk(mu_);
  return running_;
}

}  // namespace norvane::shell
