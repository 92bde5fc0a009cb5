// The UI's call arguments: any JSON, converted to each kind of parameter the
// bound services take. A wrong count or type must come back as an error,
// never as a crash or a value out of range.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/bridge.h"

namespace sh = norvane::shell;
using json = nlohmann::json;

namespace {

// A parameter of a type of our own, which the JSON library converts through the from_json beside
// it.
struct Rule {
  std::string cif;
  int days = 0;
};
// at() throws on a missing key and get_to on a wrong type, so a bad record reaches the bridge as
// an exception out of the conversion. Extra keys are ignored.
void from_json(const json& j, Rule& r) {
  j.at("cif").get_to(r.cif);
  j.at("days").get_to(r.days);
}

// Built on the first call and never deleted, so all inputs share one set of bindings. The handlers
// keep no state, so one input cannot change the result of the next.
sh::Bridge& bridge() {
  static sh::Bridge* b = [] {
    auto* b = new sh::Bridge();
    b->AddObject("main.SpvService");
    b->Bind("main.SpvService", "Text", [](std::string s) { return s; });
    b->Bind("main.SpvService", "IntBool", [](int i, bool on) { return on ? i : -i; });
    // a + b is worked out in 32 unsigned bits and wraps: 4294967295 and 255 give 254. Only the low
    // bit of c is added, so the signed sum cannot overflow whatever c is.
    b->Bind("main.SpvService", "Unsigned", [](uint32_t a, uint8_t b, int64_t c) { return a + b + (c & 1); });
    b->Bind("main.SpvService", "Texts", [](std::vector<std::string> v) { return v.size(); });
    b->Bind("main.SpvService", "Nested", [](std::vector<std::vector<int>> v) { return v.size(); });
    b->Bind("main.SpvService", "Map", [](std::map<std::string, int64_t> m) { return m; });
    b->Bind("main.SpvService", "Maybe", [](std::optional<double> d, std::optional<std::string> s) {
      return json{{"d", d.value_or(0)}, {"s", s.value_or("")}};
    });
    b->Bind("main.SpvService", "Any", [](json j) { return j; });
    // Gives two ways to fail: a record that does not convert, and one that converts but is refused
    // by the handler for negative days.
    b->Bind("main.SpvService", "Record", [](Rule r) -> norvane::core::Result<std::string> {
      if (r.days < 0) return norvane::core::fail(std::string("negative days"));
      return r.cif;
    });
    b->Bind("main.SpvService", "Nothing", [] {});
    return b;
  }();
  return *b;
}

// Keep in step with the names bound above: a method missing here is reached only by inputs that
// name it themselves.
const char* const kMethods[] = {"Text", "IntBool", "Unsigned", "Texts",  "Nested",
                                "Map",  "Maybe",   "Any",      "Record", "Nothing"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // With exceptions off, bad JSON comes back as a discarded value, which has to be dropped before
  // it is used.
  json in = json::parse(text, nullptr, false);
  if (in.is_discarded()) return 0;
  auto& b = bridge();
  // An object with a text "object" and "method" is one complete call, so unknown names are tried
  // too; without "args" it gets an empty list. Any other value serves as the arguments of each
  // method in turn: [1,true] suits IntBool and must be refused by Text.
  if (in.is_object() && in.contains("object") && in["object"].is_string() && in.contains("method") &&
      in["method"].is_string()) {
    json args = in.contains("args") ? in["args"] : json::array();
    auto r = b.Call(in["object"].get<std::string>(), in["method"].get<std::string>(), args);
    if (r) (void)sh::dumpJSON(*r);
    return 0;
  }
  for (const char* m : kMethods) {
    auto r = b.Call("SpvService", m, in);
    (void)sh::dumpJSON(r ? *r : json(r.error().text()));
  }
  return 0;
}
