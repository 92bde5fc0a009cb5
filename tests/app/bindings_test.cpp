// The front end's typed services declare exactly the methods the native side
// binds, object by object: a method declared but not bound fails at run time
// in the UI, one bound but not declared cannot be called from it.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>

#include "api/api_service.h"
#include "app/app.h"
#include "auth/auth_service.h"
#include "core/files.h"
#include "pdfexport/renderer.h"
#include "sagaexport/service.h"
#include "updater/updater.h"

namespace norvane::app {
namespace {

using Methods = std::map<std::string, std::set<std::string>>;  // object (type name) to methods

// The objects built by bind<…>('Name', { Method: true, … }) in services.ts.
Methods declaredInFrontEnd(const std::string& source) {
  Methods out;
  static const std::regex object(R"(bind<\w+>\(\s*'(\w+)'\s*,\s*\{([^}]*)\}\s*\))");
  static const std::regex method(R"((\w+)\s*:\s*true)");
  for (std::sregex_iterator it(source.begin(), source.end(), object), end; it != end; ++it) {
    auto& methods = out[(*it)[1].str()];
    std::string body = (*it)[2].str();
    for (std::sregex_iterator m(body.begin(), body.end(), method); m != end; ++m) methods.insert((*m)[1].str());
  }
  return out;
}

Methods boundInNative(const shell::Bridge& bridge) {
  Methods out;
  for (const auto& o : bridge.Describe()) {
    std::string name = o["object"];
    auto& methods = out[name.substr(name.rfind('.') + 1)];
    for (const auto& m : o["methods"]) methods.insert(m["name"].get<std::string>());
  }
  return out;
}

TEST(Bindings, FrontEndDeclaresExactlyTheBoundMethods) {
  core::Logger logger{[](std::string_view) {}};
  SpvService spv{nullptr, nullptr, nullptr, logger};
  sagaexport::Service exporter(logger, std::make_shared<pdfexport::Renderer>(), nullptr);
  shell::EventHub hub;
  shell::Bridge bridge;
  updater::UpdateService updates{updater::Options{}};
  auth::AuthService authService{auth::AuthService::Options{}};
  api::ApiService apiService{&authService, {}};
  // Every object as the start sequence binds it.
  BindObjects(bridge, spv, &exporter, hub, false);
  BindSettings(bridge, spv, &updates);
  BindCloudObjects(bridge, &authService, &apiService);
  Methods bound = boundInNative(bridge);
  ASSERT_EQ(bound.size(), 5u);

  auto source = core::readFile(std::string(NORVANE_SOURCE_DIR) + "/frontend/src/native/services.ts");
  ASSERT_TRUE(source) << source.error().text();
  Methods declared = declaredInFrontEnd(*source);

  for (const auto& [object, methods] : bound) {
    SCOPED_TRACE(object);
    ASSERT_TRUE(declared.contains(object)) << "services.ts builds no " << object;
    std::vector<std::string> onlyBound, onlyDeclared;
    std::set_difference(methods.begin(), methods.end(), declared[object].begin(), declared[object].end(),
                        std::back_inserter(onlyBound));
    std::set_difference(declared[object].begin(), declared[object].end(), methods.begin(), methods.end(),
                        std::back_inserter(onlyDeclared));
    EXPECT_EQ(onlyBound, std::vector<std::string>{}) << "bound, not declared in services.ts";
    EXPECT_EQ(onlyDeclared, std::vector<std::string>{}) << "declared in services.ts, not bound";
  }
  for (const auto& [object, methods] : declared)
    EXPECT_TRUE(bound.contains(object)) << "services.ts builds " << object << ", which is not bound";
}

// The reader of services.ts itself, on a small sample.
TEST(Bindings, ReadsTheDeclaredLists) {
  Methods got = declaredInFrontEnd(
      "export const A = bind<AApi>('AuthService', {});\n"
      "export const S = bind<SApi>('SpvService', {\n  ListDevices: true,\n  OpenFile: true,\n});\n");
  EXPECT_EQ(got, (Methods{{"AuthService", {}}, {"SpvService", {"ListDevices", "OpenFile"}}}));
}

}  // namespace
}  // namespace norvane::app
