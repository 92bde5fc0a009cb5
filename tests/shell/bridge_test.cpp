/*
 * Tests the bridge that turns an object name, a method name and a JSON array into a typed C++
 * call, and the hub that passes events to sinks. BridgeTest binds a Service and several lambdas in
 * SetUp; its tests reach them through Call, which yields a JSON value, or Invoke, which yields a
 * reply that can be dumped as text. The concurrency tests build their own Bridge and use
 * CallAsync, whose callback receives the result, with promises and atomics to control which step
 * happens first.
 */
#include "shell/bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/json.h"
#include "shell/event_hub.h"

namespace norvane::shell {
namespace {

// Argument and result type of Echo. The JSON library finds the two conversion functions below by
// argument-dependent lookup, so they must stay in the same namespace as this type.
struct Record {
  std::string name;
  int count = 0;
  bool operator==(const Record&) const = default;
};
void to_json(json& j, const Record& r) {
  j = json{{"name", r.name}, {"count", r.count}};
}
// A missing member makes at() throw and a wrong type makes get_to() throw. The bridge has to turn
// both into an error result, which the {"name": 3} case below relies on.
void from_json(const json& j, Record& r) {
  j.at("name").get_to(r.name);
  j.at("count").get_to(r.count);
}

// A list that writes its own text, as long answers do.
struct Lines {
  std::vector<std::string> items;
};
void writeJSON(std::string& out, const Lines& l, bool asciiOnly) {
  out += '[';
  for (std::size_t i = 0; i < l.items.size(); ++i) {
    if (i) out += ',';
    core::appendJSONString(out, l.items[i], asciiOnly);
  }
  out += ']';
}

class Service {
 public:
  // Zero times gives an empty string. A negative count is a valid int for the bridge, so it is
  // this method that refuses it.
  core::Result<std::string> Greet(const std::string& who, int times) {
    if (times < 0) return core::fail(std::string("times must not be negative"));
    std::string out;
    for (int i = 0; i < times; ++i) out += "salut " + who + ";";
    return out;
  }
  core::Status Fail() { return core::fail(std::string("pkcs11 pin incorrect")); }
  void Touch() { ++touched; }
  // A plain int, which is enough because the fixture's tests call Touch one call at a time.
  int touched = 0;
};

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order of these three declarations is the order Describe is expected to list. The first
    // object gets no methods, which lets a test tell an unknown method from an unknown object.
    bridge.AddObject("auth.AuthService");
    bridge.AddObject("main.SpvService");
    bridge.AddObject("sagaexport.Service");
    bridge.Bind("main.SpvService", "Greet", &svc, &Service::Greet);
    bridge.Bind("main.SpvService", "Fail", &svc, &Service::Fail);
    bridge.Bind("main.SpvService", "Touch", &svc, &Service::Touch);
    // The optional parameter accepts null, and the answer writes null back for it, so the test can
    // see that absence survives both conversions.
    bridge.Bind("sagaexport.Service", "Flags", [](bool a, std::optional<int64_t> b, double c) {
      return json{{"a", a}, {"b", b ? json(*b) : json(nullptr)}, {"c", c}};
    });
    bridge.Bind("sagaexport.Service", "Sum", [](std::vector<int> xs) {
      int s = 0;
      for (int x : xs) s += x;
      return s;
    });
    bridge.Bind("sagaexport.Service", "Names", [](std::map<std::string, bool> m) {
      std::vector<std::string> on;
      for (auto& [k, v] : m)
        if (v) on.push_back(k);
      return on;
    });
    bridge.Bind("sagaexport.Service", "Echo", [](Record r) { return r; });
    // The narrow parameter type puts the range check within reach of small numbers: 256 and -1 are
    // both refused.
    bridge.Bind("sagaexport.Service", "Small", [](uint8_t v) { return static_cast<int>(v); });
    // The return type is spelled out because a body that only throws would be deduced as void.
    bridge.Bind("sagaexport.Service", "Throws", []() -> int { throw std::runtime_error("boom"); });
    bridge.Bind("sagaexport.Service", "Lines", [](int n) -> core::Result<Lines> {
      if (n < 0) return core::fail(std::string("no lines"));
      Lines l;
      for (int i = 0; i < n; ++i) l.items.push_back("rând " + std::to_string(i));
      return l;
    });
  }
  // Declared before the bridge, so it is destroyed after it and the pointers bound in SetUp stay
  // valid for the bridge's whole life.
  Service svc;
  Bridge bridge;
};

TEST_F(BridgeTest, ConvertsArgumentsAndResults) {
  // The part after the dot is enough to name an object: "SpvService" reaches "main.SpvService".
  // The next call uses the full name.
  auto r = bridge.Call("SpvService", "Greet", json::array({"Ana", 2}));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, json("salut Ana;salut Ana;"));

  r = bridge.Call("main.SpvService", "Touch", json::array());
  ASSERT_TRUE(r);
  // A method that returns void still answers, with null.
  EXPECT_TRUE(r->is_null());
  EXPECT_EQ(svc.touched, 1);

  r = bridge.Call("Service", "Flags", json::array({true, nullptr, 2}));
  ASSERT_TRUE(r) << r.error().text();
  // The integer 2 was accepted for a double parameter. The extra parentheses keep the commas
  // inside the braces from splitting the macro's arguments.
  EXPECT_EQ(*r, (json{{"a", true}, {"b", nullptr}, {"c", 2.0}}));

  // 3.0 has no fraction and is taken as the integer 3, while 2.5 is refused in the table of wrong
  // arguments below.
  r = bridge.Call("Service", "Flags", json::array({false, 3.0, 0.5}));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["b"], json(3));

  r = bridge.Call("sagaexport.Service", "Sum", json::array({json::array({1, 2, 3})}));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, json(6));

  r = bridge.Call("Service", "Names", json::array({json{{"RO1", true}, {"RO2", false}}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, json::array({"RO1"}));

  r = bridge.Call("Service", "Echo", json::array({json{{"name", "x"}, {"count", 4}}}));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, (json{{"name", "x"}, {"count", 4}}));

  // No "args" at all is the same as an empty list.
  r = bridge.Call("SpvService", "Touch", nullptr);
  ASSERT_TRUE(r);
}

TEST_F(BridgeTest, AnswersThatWriteThemselves) {
  auto r = bridge.Invoke("Service", "Lines", json::array({2}));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->dump(), "[\"rând 0\",\"rând 1\"]");
  EXPECT_EQ(r->dump(true), "[\"r\\u00e2nd 0\",\"r\\u00e2nd 1\"]");
  // Call has to give a real JSON value even for a type that only knows how to write text.
  auto v = bridge.Call("Service", "Lines", json::array({1}));
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, json::array({"rând 0"}));
  EXPECT_FALSE(bridge.Invoke("Service", "Lines", json::array({-1})));
  // A value answer writes as the library does.
  auto plain = bridge.Invoke("Service", "Echo", json::array({{{"name", "ă"}, {"count", 1}}}));
  ASSERT_TRUE(plain);
  // The library's default object keeps its keys sorted, so "count" comes before "name" whatever
  // order they were given in.
  EXPECT_EQ(plain->dump(true), R"({"count":1,"name":"\u0103"})");
}

TEST_F(BridgeTest, RejectsWrongArgumentsWithClearTexts) {
  struct Case {
    const char* object;
    const char* method;
    json args;
    const char* text;
  };
  // The texts carry the object name as the caller wrote it. Arguments are counted from 1 but array
  // elements from 0: for [1, "2"] the bad value is "argument 1: element 1". 1e12 is a whole
  // number, so it fails as out of range for an int and not as a non-integer.
  const Case cases[] = {
      {"SpvService", "Greet", json::array({"Ana"}), "SpvService.Greet: expected 2 arguments, got 1"},
      {"SpvService", "Greet", json::array({"Ana", 1, 2}), "SpvService.Greet: expected 2 arguments, got 3"},
      {"SpvService", "Touch", json::array({1}), "SpvService.Touch: expected 0 arguments, got 1"},
      {"SpvService", "Greet", json::array({1, 1}), "SpvService.Greet: argument 1: expected a string, got number"},
      {"SpvService", "Greet", json::array({"Ana", "2"}),
       "SpvService.Greet: argument 2: expected an integer, got string"},
      {"SpvService", "Greet", json::array({"Ana", 2.5}), "SpvService.Greet: argument 2: expected an integer, got 2.5"},
      {"SpvService", "Greet", json::array({"Ana", 1e12}), "SpvService.Greet: argument 2: integer out of range"},
      {"SpvService", "Greet", json::array({"Ana", nullptr}),
       "SpvService.Greet: argument 2: expected an integer, got null"},
      {"SpvService", "Greet", json{{"who", "Ana"}}, "SpvService.Greet: arguments must be an array, got object"},
      {"Service", "Flags", json::array({1, nullptr, 1}), "Service.Flags: argument 1: expected a boolean, got number"},
      {"Service", "Flags", json::array({true, "x", 1}), "Service.Flags: argument 2: expected an integer, got string"},
      {"Service", "Flags", json::array({true, nullptr, "1"}),
       "Service.Flags: argument 3: expected a number, got string"},
      {"Service", "Sum", json::array({json::array({1, "2"})}),
       "Service.Sum: argument 1: element 1: expected an integer, got string"},
      {"Service", "Sum", json::array({5}), "Service.Sum: argument 1: expected an array, got number"},
      {"Service", "Names", json::array({json{{"a", 1}}}),
       "Service.Names: argument 1: member a: expected a boolean, got number"},
      {"Service", "Small", json::array({256}), "Service.Small: argument 1: integer out of range"},
      {"Service", "Small", json::array({-1}), "Service.Small: argument 1: integer out of range"},
  };
  for (const auto& c : cases) {
    auto r = bridge.Call(c.object, c.method, c.args);
    ASSERT_FALSE(r) << c.method << " " << c.args.dump();
    EXPECT_EQ(r.error().text(), c.text);
    // The kind of error is checked apart from its text, so callers can tell a bad call from a
    // service's own failure.
    EXPECT_TRUE(r.error().is(ErrBadArguments)) << c.text;
  }
  // A record that does not fit its type is rejected, not thrown.
  auto r = bridge.Call("Service", "Echo", json::array({json{{"name", 3}}}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrBadArguments));
  EXPECT_NE(r.error().text().find("Service.Echo: argument 1: cannot convert object"), std::string::npos);
}

TEST_F(BridgeTest, UnknownNamesAndFailures) {
  auto r = bridge.Call("Nope", "Greet", json::array());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrUnknownObject));
  EXPECT_EQ(r.error().text(), "unknown object \"Nope\"");

  r = bridge.Call("SpvService", "Startup", json::array());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrUnknownMethod));
  // The object is known, so the error names it and differs in kind from the one above.
  EXPECT_EQ(r.error().text(), "unknown method \"Startup\" of SpvService");

  // An object declared without methods exists but answers nothing yet.
  r = bridge.Call("AuthService", "Login", json::array());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrUnknownMethod));

  // A service's error travels as its text.
  r = bridge.Call("SpvService", "Fail", json::array());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "pkcs11 pin incorrect");
  // Both arguments convert, so this error comes from Greet itself and carries no
  // "SpvService.Greet:" prefix, unlike conversion errors and exceptions.
  r = bridge.Call("SpvService", "Greet", json::array({"x", -1}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "times must not be negative");

  // An exception never escapes the bridge.
  r = bridge.Call("Service", "Throws", json::array());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Service.Throws: internal error: boom");
}

TEST_F(BridgeTest, DescribesObjectsInOrder) {
  auto d = bridge.Describe();
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0]["object"], "auth.AuthService");
  EXPECT_EQ(d[1]["object"], "main.SpvService");
  EXPECT_EQ(d[2]["object"], "sagaexport.Service");
  // Declared with AddObject only, the object is still listed, with an empty method list.
  EXPECT_EQ(d[0]["methods"].size(), 0u);
}

TEST(BridgeConcurrency, EachCallRunsOnItsOwnTask) {
  Bridge bridge;
  // Every call waits until all of them have started: this only finishes when
  // the calls really run side by side.
  constexpr int n = 16;
  // Raised and tested with the mutex held, so a waiting call cannot miss the last notification. If
  // fewer than 16 calls could run at once, the test would hang instead of failing an expectation.
  std::atomic<int> started{0};
  std::mutex mu;
  std::condition_variable cv;
  // Bind alone is enough here: the object is callable without an AddObject before it.
  bridge.Bind("x.X", "Wait", [&](int i) {
    std::unique_lock lk(mu);
    ++started;
    cv.notify_all();
    cv.wait(lk, [&] { return started.load() == n; });
    return i * 2;
  });
  // Sized once and never resized, since the callbacks hold a reference to it and write to their
  // own slot from other threads.
  std::vector<std::promise<core::Result<json>>> results(n);
  for (int i = 0; i < n; ++i)
    bridge.CallAsync("X", "Wait", json::array({i}), [&results, i](core::Result<Reply> r) {
      results[i].set_value(r ? core::Result<json>(r->value()) : core::fail(r.error()));
    });
  for (int i = 0; i < n; ++i) {
    // Waits for the calls by index, whatever order they finish in. The doubled index then proves
    // that each answer reached its own callback.
    auto r = results[i].get_future().get();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, json(i * 2));
  }
}

TEST(BridgeConcurrency, CloseWaitsForRunningCallsAndRefusesNewOnes) {
  Bridge bridge;
  std::promise<void> release;
  // A shared future can be copied, so the bound callable keeps its own copy and each call of it
  // can wait on the same gate.
  auto gate = release.get_future().share();
  std::atomic<bool> closeReturned{false};
  std::atomic<bool> finished{false};
  // Sampled by the slow call just before it ends. It becomes true only if Close had already
  // returned by then.
  std::atomic<bool> closeReturnedBeforeFinish{false};
  bridge.Bind("x.X", "Slow", [&, gate]() {
    gate.wait();
    closeReturnedBeforeFinish = closeReturned.load();
    finished = true;
  });
  bridge.Bind("x.X", "Quick", [] {});
  // Issued before the closer thread exists, so that Close has a call to wait for.
  bridge.CallAsync("X", "Slow", json::array(), [](const core::Result<Reply>&) {});
  std::thread closer([&] {
    bridge.Close();
    closeReturned = true;
  });
  // Close has begun once calls are refused; only then is the running call
  // let go, so Close has to wait for it.
  for (;;) {
    // Owned jointly with the callback, because a Quick call that is still accepted may answer
    // after this turn of the loop has ended.
    auto refused = std::make_shared<std::atomic<bool>>(false);
    bridge.CallAsync("X", "Quick", json::array(), [refused](core::Result<Reply> r) {
      if (!r && r.error().is(ErrShuttingDown)) *refused = true;
    });
    if (*refused) break;  // a refusal is answered before CallAsync returns
    std::this_thread::yield();
  }
  // The gate is still shut, so the slow call cannot have finished and Close must still be blocked.
  EXPECT_FALSE(closeReturned);
  release.set_value();
  // After the join, Close has returned and both flags written by the slow call are final.
  closer.join();
  EXPECT_TRUE(finished);
  EXPECT_FALSE(closeReturnedBeforeFinish) << "Close returned while a call was still running";
  EXPECT_EQ(bridge.Running(), 0u);

  // A call made after Close is not dropped: its callback still runs, with the shutdown error, or
  // the wait below would never end.
  std::promise<core::Result<Reply>> late;
  bridge.CallAsync("X", "Slow", json::array(), [&](core::Result<Reply> r) { late.set_value(r); });
  auto r = late.get_future().get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrShuttingDown));
}

TEST(EventHub, SerialisesOnceForEverySinkAndNeverThrows) {
  EventHub hub;
  std::vector<std::pair<std::string, std::string>> a, b;
  // The returned id is the handle that RemoveSink takes later.
  int ida = hub.AddSink([&](const std::string& n, const std::string& p) { a.emplace_back(n, p); });
  hub.AddSink([&](const std::string& n, const std::string& p) {
    // Records first and throws afterwards, so the size of b shows that each event arrived and that
    // an earlier throw did not unsubscribe the sink.
    b.emplace_back(n, p);
    throw std::runtime_error("a closed transport");
  });
  hub.Emit("poll-running", json{{"running", true}});
  hub.Emit("history-updated", nullptr);
  // A file name that is not UTF-8 must not break the event.
  hub.Emit("toast", json{{"message", std::string("fi\xff\xfe")}});
  hub.RemoveSink(ida);
  hub.Emit("after", 1);
  // Three events were sent before the first sink was removed and one after, so a holds 3 and b
  // holds 4.
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0], (std::pair<std::string, std::string>{"poll-running", R"({"running":true})"}));
  EXPECT_EQ(a[1].second, "null");
  // By default the JSON library throws when it dumps invalid UTF-8, so the hub must handle such
  // bytes itself. Only the readable part of the text is checked.
  EXPECT_NE(a[2].second.find("fi"), std::string::npos);
  EXPECT_EQ(b.size(), 4u);
}

}  // namespace
}  // namespace norvane::shell
