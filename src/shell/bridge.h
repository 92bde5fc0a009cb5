#pragma once
// The registry of the objects whose methods the UI calls. A method is bound
// once by name; its arguments arrive as a JSON array and are converted to the
// C++ parameter types strictly (a wrong count or type rejects the call with a
// text naming the argument); the result goes back as JSON, an error as its
// text. Each asynchronous call runs on a task of its own.
#include <atomic>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/thread_pool.h"

namespace norvane::shell {

// NOLINTNEXTLINE(readability-identifier-naming): the JSON library's own spelling, used by every caller
using json = nlohmann::json;

extern const core::Error ErrUnknownObject;  // "unknown object"
extern const core::Error ErrUnknownMethod;  // "unknown method"
extern const core::Error ErrBadArguments;   // "bad arguments"
extern const core::Error ErrShuttingDown;   // "application is shutting down"

// The JSON type name used in argument errors ("string", "number", ...).
std::string jsonKind(const json& j);

// Serialises without ever throwing: invalid UTF-8 (a file name, say) is
// replaced rather than rejected.
std::string dumpJSON(const json& j, bool asciiOnly = false);

// What a call answers: a JSON value, or a value that writes its own JSON
// text through an ADL-found `writeJSON(std::string&, const T&, bool
// asciiOnly)` (a list of 100,000 messages is written straight, without a
// tree of values first).
class Reply {
 public:
  Reply(json value = nullptr) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)

  template <class T>
  static Reply written(T v) {
    Reply r;
    auto held = std::make_shared<const T>(std::move(v));
    r.write_ = [held](std::string& out, bool asciiOnly) { writeJSON(out, *held, asciiOnly); };
    return r;
  }

  // The JSON text, every character past ASCII escaped when asked.
  std::string dump(bool asciiOnly = false) const;
  void dumpTo(std::string& out, bool asciiOnly = false) const;
  // The answer as a value (a written one is read back).
  json value() const;

 private:
  json value_;
  std::function<void(std::string&, bool)> write_;
};

// Arrays and objects in a request nest at most this deep.
inline constexpr int kMaxRequestDepth = 64;
// A request from the page: discarded when it is not JSON or nests deeper
// than kMaxRequestDepth.
json parseRequest(std::string_view text);

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class V, class C, class A>
struct IsStringMap<std::map<std::string, V, C, A>> : std::true_type {};

// Converts one JSON value to T, or says what was expected.
template <class T>
core::Result<T> fromJSON(const json& j) {
  if constexpr (std::is_same_v<T, json>) {
    return j;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return core::failf("expected a boolean, got {}", jsonKind(j));
    return j.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    if (j.is_number_integer()) {
      if constexpr (std::is_signed_v<T>) {
        if (j.is_number_unsigned()) {
          auto u = j.get<uint64_t>();
          if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return core::failf("integer out of range");
          return static_cast<T>(u);
        }
        auto v = j.get<int64_t>();
        if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
            v > static_cast<int64_t>(std::numeric_limits<T>::max()))
          return core::failf("integer out of range");
        return static_cast<T>(v);
      } else {
        if (!j.is_number_unsigned()) return core::failf("integer out of range");
        auto u = j.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return core::failf("integer out of range");
        return static_cast<T>(u);
      }
    }
    if (j.is_number_float()) {
      // JavaScript has only doubles: 3.0 is an integer, 3.5 is not.
      double d = j.get<double>();
      if (!std::isfinite(d) || std::trunc(d) != d) return core::failf("expected an integer, got {}", d);
      if (d < static_cast<double>(std::numeric_limits<T>::min()) ||
          d > static_cast<double>(std::numeric_limits<T>::max()))
        return core::failf("integer out of range");
      return static_cast<T>(d);
    }
    return core::failf("expected an integer, got {}", jsonKind(j));
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!j.is_number()) return core::failf("expected a number, got {}", jsonKind(j));
    return static_cast<T>(j.get<double>());
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return core::failf("expected a string, got {}", jsonKind(j));
    return j.get<std::string>();
  } else if constexpr (IsOptional<T>::value) {
    if (j.is_null()) return T{};
    auto v = fromJSON<typename T::value_type>(j);
    if (!v) return core::fail(v.error());
    return T{std::move(*v)};
  } else if constexpr (IsVector<T>::value) {
    if (!j.is_array()) return core::failf("expected an array, got {}", jsonKind(j));
    T out;
    out.reserve(j.size());
    for (std::size_t i = 0; i < j.size(); ++i) {
      auto v = fromJSON<typename T::value_type>(j[i]);
      if (!v) return core::failf("element {}: {}", i, v.error().text());
      out.push_back(std::move(*v));
    }
    return out;
  } else if constexpr (IsStringMap<T>::value) {
    if (!j.is_object()) return core::failf("expected an object, got {}", jsonKind(j));
    T out;
    for (auto it = j.begin(); it != j.end(); ++it) {
      auto v = fromJSON<typename T::mapped_type>(it.value());
      if (!v) return core::failf("member {}: {}", it.key(), v.error().text());
      out.emplace(it.key(), std::move(*v));
    }
    return out;
  } else {
    // Records convert through their own from_json.
    try {
      return j.get<T>();
    } catch (const std::exception& e) {
      return core::failf("cannot convert {}: {}", jsonKind(j), e.what());
    }
  }
}

template <class R>
struct ResultTraits {
  static constexpr bool isResult = false;
};
template <class T>
struct ResultTraits<core::Result<T>> {
  static constexpr bool isResult = true;
  using value_type = T;  // NOLINT(readability-identifier-naming): the standard library's trait name
};

// A type that writes its own JSON text (a call that does not compile makes
// the constraint false).
template <class T>
concept WritesOwnJSON =
    std::is_void_v<decltype(writeJSON(std::declval<std::string&>(), std::declval<const T&>(), true))>;

template <class T>
Reply toReply(T&& v) {
  using D = std::decay_t<T>;
  if constexpr (WritesOwnJSON<D>) {
    return Reply::written<D>(std::forward<T>(v));
  } else {
    return Reply(json(std::forward<T>(v)));
  }
}

// Calls fn with the converted arguments and turns its return into JSON.
template <class R, class... A, std::size_t... I>
core::Result<Reply> invoke(const std::function<R(A...)>& fn, const std::string& where, const json& args,
                           std::index_sequence<I...>) {
  std::tuple<std::optional<std::decay_t<A>>...> converted;
  std::optional<core::Error> bad;
  auto convertOne = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
    if (bad) return;
    using T = std::decay_t<std::tuple_element_t<K, std::tuple<A...>>>;
    auto v = fromJSON<T>(args[K]);
    if (!v) {
      bad = core::Error::withCause(fmt::format("{}: argument {}: {}", where, K + 1, v.error().text()), ErrBadArguments);
      return;
    }
    std::get<K>(converted).emplace(std::move(*v));
  };
  (convertOne(std::integral_constant<std::size_t, I>{}), ...);
  (void)convertOne;  // a method without parameters converts nothing
  if (bad) return core::fail(*bad);

  if constexpr (std::is_void_v<R>) {
    fn(std::move(*std::get<I>(converted))...);
    return Reply();
  } else if constexpr (ResultTraits<R>::isResult) {
    auto r = fn(std::move(*std::get<I>(converted))...);
    if (!r) return core::fail(r.error());
    if constexpr (std::is_void_v<typename ResultTraits<R>::value_type>) {
      return Reply();
    } else {
      return toReply(std::move(*r));
    }
  } else {
    return toReply(fn(std::move(*std::get<I>(converted))...));
  }
}

}  // namespace detail

class Bridge {
 public:
  using Handler = std::function<core::Result<Reply>(const json& args)>;
  using Done = std::function<void(core::Result<Reply>)>;

  Bridge() = default;
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;
  // Waits for the calls still running.
  ~Bridge();

  // Declares an object. `qualified` is "package.Type" ("main.SpvService",
  // "sagaexport.Service"); calls may name it that way or by the type alone.
  void AddObject(const std::string& qualified);

  // Binds a callable under object.method; its parameters and return decide
  // the conversion. Returns Result<T>, Status, T or void.
  template <class F>
  void Bind(const std::string& object, const std::string& method, F&& fn) {
    bindFunction(object, method, std::function(std::forward<F>(fn)));
  }
  // Binds a member function of a long-lived service object.
  template <class T, class R, class... A>
  void Bind(const std::string& object, const std::string& method, T* self, R (T::*m)(A...)) {
    bindFunction(object, method,
                 std::function<R(A...)>([self, m](A... a) -> R { return (self->*m)(std::forward<A>(a)...); }));
  }

  // Runs a call on the caller's thread. Never throws.
  core::Result<Reply> Invoke(const std::string& object, const std::string& method, const json& args) const;
  // The same, with the answer as a value.
  core::Result<json> Call(const std::string& object, const std::string& method, const json& args) const;
  // Runs a call on a task of its own; `done` is called on that task.
  void CallAsync(std::string object, std::string method, json args, Done done);

  // Refuses new asynchronous calls and waits for the running ones.
  void Close();

  // Object names in binding order, each with its methods.
  json Describe() const;
  std::size_t Running() const;

 private:
  struct Method {
    std::size_t arity;
    Handler handler;
  };
  struct Object {
    std::string qualified;
    std::string alias;
    std::map<std::string, Method> methods;
  };

  template <class R, class... A>
  void bindFunction(const std::string& object, const std::string& method, std::function<R(A...)> fn) {
    // Errors name the object as the UI does: by its type alone.
    auto dot = object.rfind('.');
    std::string where = (dot == std::string::npos ? object : object.substr(dot + 1)) + "." + method;
    Handler h = [fn = std::move(fn), where](const json& args) -> core::Result<Reply> {
      return detail::invoke(fn, where, args, std::index_sequence_for<A...>{});
    };
    addMethod(object, method, sizeof...(A), std::move(h));
  }
  void addMethod(const std::string& object, const std::string& method, std::size_t arity, Handler h);
  const Object* find(const std::string& object) const;
  // The workers calls run on, started with the first call.
  core::ThreadPool& callPool();

  // Calls that run at once: more than the UI ever keeps open (a long export
  // and a login wait beside the quick reads); a further call waits its turn.
  static constexpr unsigned kCallThreads = 16;

  mutable std::mutex mu_;
  std::condition_variable idle_;
  std::vector<Object> objects_;
  std::size_t running_ = 0;
  bool closed_ = false;
  std::mutex poolMu_;
  // Last: its workers are joined before the members they use go.
  std::unique_ptr<core::ThreadPool> pool_;
};

}  // namespace norvane::shell
