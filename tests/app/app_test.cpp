/*
 * Checks how the program takes its command line, turns a relative conversion target into a full
 * path, hands conversion requests to the page and binds its native objects to the bridge. The life
 * cycle tests drive Lifecycle through OnStartup, OnDomReady and OnShutdown in that order, with a
 * recorder in place of the page and dialogs that answer at once. A conversion request, given at
 * construction or by a second launch, has to come out as one event carrying its target and action.
 * The binding tests look at the bridge's own description and call through it.
 */
#include "app/app.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

namespace norvane::app {
namespace {

// Emit and all() take the same lock, so events may arrive from another thread. all() returns a
// copy, which stays valid while more events are added.
struct Recorder : core::Emitter {
  void Emit(const std::string& name, const nlohmann::json& payload) override {
    std::lock_guard lk(mu);
    events.emplace_back(name, payload);
  }
  std::vector<std::pair<std::string, nlohmann::json>> all() {
    std::lock_guard lk(mu);
    return events;
  }
  std::mutex mu;
  std::vector<std::pair<std::string, nlohmann::json>> events;
};

// Every chooser succeeds at once with an empty string, so no test waits for a user. Only
// ShowWindow leaves a trace, in a counter.
struct FakeDialogs : core::Dialogs {
  core::Result<std::string> SaveFile(const core::SaveDialogOptions&) override { return std::string(); }
  core::Result<std::string> ChooseDirectory(const core::DirectoryDialogOptions&) override { return std::string(); }
  core::Result<std::string> OpenFile(const core::OpenDialogOptions&) override { return std::string(); }
  void ShowWindow() override { ++shown; }
  std::atomic<int> shown{0};
};

TEST(CommandLine, Table) {
  using V = std::vector<std::string>;
  // A failed parse is reported here and replaced by default values, so the rest of the table still
  // runs.
  auto ok = [](V args) {
    auto r = parseCommandLine(args);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r.value_or(CommandLine{});
  };
  auto cl = ok({"--serve", "--port", "8123", "--serve-info", "/tmp/i.json"});
  EXPECT_TRUE(cl.serve);
  EXPECT_EQ(cl.port, 8123);
  EXPECT_EQ(cl.serveInfo, "/tmp/i.json");
  // The "=" form is equal to the two-word form. Port 0 is accepted, and a value may contain a
  // space.
  cl = ok({"--serve", "--port=0", "--serve-info=/x y/i.json"});
  EXPECT_EQ(cl.port, 0);
  EXPECT_EQ(cl.serveInfo, "/x y/i.json");
  cl = ok({"--efactura-pdf", "--serve"});  // a path that looks like a flag is a path
  EXPECT_FALSE(cl.serve);
  // Unknown options are no error, and args keeps all four words.
  cl = ok({"--efactura-convert", "/a", "--unknown", "-psn_0_1"});
  EXPECT_FALSE(cl.serve);
  EXPECT_EQ(cl.args.size(), 4u);
  EXPECT_TRUE(ok({"--help"}).help);

  // A value may be missing, empty, not a number, negative or above 65535, the highest port. "12ab"
  // shows that starting with digits is not enough.
  const V bad[] = {{"--port"},         {"--port", "x"},  {"--port", "70000"}, {"--port=-1"},
                   {"--port", "12ab"}, {"--serve-info"}, {"--serve-info="}};
  for (const auto& b : bad) EXPECT_FALSE(parseCommandLine(b)) << b[0];
}

TEST(ResolveRequest, RelativeTargetsFollowTheLaunchFolder) {
  // The joined path is also normalised: "../x" from /home/u/a gives /home/u/x. An absolute target
  // ignores the folder, an empty one stays empty instead of becoming the folder itself, and
  // without a folder the target is left as it was.
  EXPECT_EQ(resolveRequest({"facturi noi", "pdf"}, "/home/u/Documente").Target, "/home/u/Documente/facturi noi");
  EXPECT_EQ(resolveRequest({"../x", "saga"}, "/home/u/a").Target, "/home/u/x");
  EXPECT_EQ(resolveRequest({"/abs/x", "saga"}, "/home/u").Target, "/abs/x");
  EXPECT_EQ(resolveRequest({"", "pdf"}, "/home/u").Target, "");
  EXPECT_EQ(resolveRequest({"x", "pdf"}, "").Target, "x");
}

class LifecycleTest : public ::testing::Test {
 protected:
  core::AppContext context() { return core::AppContext{core::Context::background(), emitter, dialogs}; }
  // Must stay above spv, which is constructed with it: members are initialised in the order they
  // are declared.
  core::Logger logger{[](std::string_view) {}};
  SpvService spv{nullptr, nullptr, nullptr, logger};
  std::shared_ptr<Recorder> emitter = std::make_shared<Recorder>();
  std::shared_ptr<FakeDialogs> dialogs = std::make_shared<FakeDialogs>();
};

TEST_F(LifecycleTest, PendingPdfRequestWarmsUpAndIsDeliveredOnceAfterThePageLoads) {
  Lifecycle life(spv, ConvertRequest{"/home/u/facturi", "pdf"}, logger);
  std::promise<void> warmed;
  // A promise can be set only once and throws the second time, so this hook also relies on the
  // warm-up running a single time.
  life.PrepareRenderer = [&] { warmed.set_value(); };
  auto ctx = context();
  life.OnStartup(ctx);
  // Twenty seconds is only the upper limit; the wait ends as soon as the hook has run.
  EXPECT_EQ(warmed.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(emitter->all().empty()) << "nothing before the page has loaded";
  life.OnDomReady(ctx);
  life.OnDomReady(ctx);  // a reload
  auto ev = emitter->all();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].first, "efactura:convert");
  EXPECT_EQ(ev[0].second, (nlohmann::json{{"target", "/home/u/facturi"}, {"action", "pdf"}}));
  EXPECT_FALSE(life.Pending());
  life.OnShutdown(ctx);
}

TEST_F(LifecycleTest, SagaRequestNeedsNoWarmUp) {
  Lifecycle life(spv, ConvertRequest{"/x", "saga"}, logger);
  bool warmed = false;
  life.PrepareRenderer = [&] { warmed = true; };
  auto ctx = context();
  life.OnStartup(ctx);
  life.OnDomReady(ctx);
  life.OnShutdown(ctx);
  // Checked after the whole sequence from start to shutdown, not just after startup.
  EXPECT_FALSE(warmed);
  ASSERT_EQ(emitter->all().size(), 1u);
  EXPECT_EQ(emitter->all()[0].second["action"], "saga");
}

TEST_F(LifecycleTest, SecondLaunchShowsTheWindowAndDeliversItsRequest) {
  Lifecycle life(spv, std::nullopt, logger);
  bool shutdownExport = false;
  life.ShutdownExport = [&] { shutdownExport = true; };
  auto ctx = context();
  life.OnStartup(ctx);
  life.OnDomReady(ctx);
  EXPECT_TRUE(emitter->all().empty());

  // The launch passes its arguments and the folder it was started from. The quotes around the name
  // are removed first, then the relative name is joined to that folder.
  life.OnSecondInstanceLaunch({{"--efactura-pdf", "\"dosar cu spații\""}, "/home/u/Desktop"});
  EXPECT_EQ(dialogs->shown.load(), 1);
  auto ev = emitter->all();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].second, (nlohmann::json{{"target", "/home/u/Desktop/dosar cu spații"}, {"action", "pdf"}}));

  // Without a flag: the window comes forward, nothing is emitted.
  life.OnSecondInstanceLaunch({{"--serve"}, "/"});
  // Both counts run on from the first launch: the window was shown once more, the events stayed at
  // one.
  EXPECT_EQ(dialogs->shown.load(), 2);
  EXPECT_EQ(emitter->all().size(), 1u);

  life.OnShutdown(ctx);
  EXPECT_TRUE(shutdownExport);
  // Nothing in this test gives the service a context directly; it gets one through the life cycle
  // and still has it after shutdown.
  EXPECT_TRUE(spv.Context());
}

TEST(Bindings, FiveObjectsInOrderAndTheTestHookOnlyOnRequest) {
  core::Logger logger{[](std::string_view) {}};
  SpvService spv{nullptr, nullptr, nullptr, logger};
  shell::EventHub hub;
  {
    // This bridge has its own scope, apart from the one with the test hook. The names are compared
    // as a list, so their order counts, and the exporter's object is described even though a null
    // pointer was passed for it.
    shell::Bridge bridge;
    BindObjects(bridge, spv, nullptr, hub, false);
    auto d = bridge.Describe();
    std::vector<std::string> names;
    for (auto& o : d) names.push_back(o["object"]);
    EXPECT_EQ(names, (std::vector<std::string>{"auth.AuthService", "api.ApiService", "updater.UpdateService",
                                               "main.SpvService", "sagaexport.Service"}));
    EXPECT_FALSE(bridge.Call("Test", "Emit", nlohmann::json::array({"x", 1})));
  }
  shell::Bridge bridge;
  BindObjects(bridge, spv, nullptr, hub, true);
  std::vector<std::string> got;
  hub.AddSink([&](const std::string& n, const std::string& p) { got.push_back(n + " " + p); });
  // The inner braces build the object {"id":"a"}, not a list. The sink receives the payload as
  // JSON text, which is why the expected line is a plain string.
  auto r = bridge.Call("Test", "Emit", nlohmann::json::array({"toast", {{"id", "a"}}}));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(got, std::vector<std::string>{R"(toast {"id":"a"})"});
}

}  // namespace
}  // namespace norvane::app
