/*
 * Checks the debug log and the toasts it carries, over a throw-away home folder. Each test opens a
 * log whose printed lines are collected as text and, where events matter, gives it a context with
 * a recording emitter. A line is printed if it is an error or the log is switched on, and becomes
 * an event only if the log is on and has a context; toasts need just the context. The switch is
 * kept as a marker file under the home folder, so opening the log again stands for a restart.
 */
#include "applog/applog.h"

#include <unistd.h>

#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

using namespace norvane;
namespace fs = std::filesystem;

namespace {

// Tests read events without taking mu, which holds only while they log from their own thread.
struct Recorder : core::Emitter {
  std::mutex mu;
  std::vector<std::pair<std::string, nlohmann::json>> events;
  void Emit(const std::string& name, const nlohmann::json& payload) override {
    std::lock_guard lk(mu);
    events.emplace_back(name, payload);
  }
};

class AppLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID keeps test processes running at the same time apart; a folder left by an
    // earlier run is removed first.
    home_ = fs::temp_directory_path() / ("nv-applog-" + std::to_string(::getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_);
  }
  void TearDown() override { fs::remove_all(home_); }
  // The log as the program opens it at start-up, writing into out_.
  applog::Log open() {
    return applog::Log::Open(home_, [this](std::string_view l) { out_ += l; });
  }
  core::AppContext ctxWith(std::shared_ptr<Recorder> r) {
    core::AppContext c;
    c.emitter = r;
    return c;
  }
  fs::path home_;
  std::string out_;
  applog::Log log;
};

TEST_F(AppLogTest, OffByDefaultOnlyErrorsPrint) {
  log = open();
  auto rec = std::make_shared<Recorder>();
  log.SetContext(ctxWith(rec));
  log.Info("Poller", "cycle {}", 1);
  log.Warn("Poller", "slow");
  log.Error("Device", "failed: {}", "x");
  EXPECT_EQ(out_, "[Device] ERROR: failed: x\n");
  EXPECT_TRUE(rec->events.empty());
}

TEST_F(AppLogTest, SwitchSurvivesRestartThroughMarker) {
  log = open();
  log.SetEnabled(true);
  EXPECT_TRUE(fs::exists(home_ / ".norvane" / "debug-logging"));
  log = open();  // next start
  EXPECT_TRUE(log.IsEnabled());
  log.SetEnabled(false);
  EXPECT_FALSE(fs::exists(home_ / ".norvane" / "debug-logging"));
  log = open();
  EXPECT_FALSE(log.IsEnabled());
}

TEST_F(AppLogTest, LinesAndEventsWhenOn) {
  log = open();
  log.SetEnabled(true);
  log.Info("Poller", "before context");  // printed, no event
  auto rec = std::make_shared<Recorder>();
  log.SetContext(ctxWith(rec));
  log.Info("Poller", "n={}", 3);
  log.Warn("Auth", "w");
  log.Error("API", "e");
  EXPECT_EQ(out_, "[Poller] before context\n[Poller] n=3\n[Auth] WARN: w\n[API] ERROR: e\n");
  // Four lines but three events: the first line came before the context.
  ASSERT_EQ(rec->events.size(), 3u);
  EXPECT_EQ(rec->events[0].first, "log:entry");
  EXPECT_EQ(rec->events[0].second["level"], "info");
  EXPECT_EQ(rec->events[0].second["tag"], "Poller");
  EXPECT_EQ(rec->events[0].second["message"], "n=3");
  EXPECT_EQ(rec->events[1].second["level"], "warn");
  EXPECT_EQ(rec->events[2].second["level"], "error");
  std::string t = rec->events[0].second["time"];
  ASSERT_EQ(t.size(), 12u);  // 14:05:09.042
  EXPECT_EQ(t[2], ':');
  EXPECT_EQ(t[8], '.');
}

TEST_F(AppLogTest, NoticesNeedContextOnly) {
  // log is only default-constructed at this point.
  log.ToastWithOptions("x", "before init", false, false, 0);  // dropped, no crash
  log = open();
  log.ToastWithOptions("x", "before context", false, false, 0);  // dropped
  auto rec = std::make_shared<Recorder>();
  log.SetContext(ctxWith(rec));
  auto deadline = core::now() + std::chrono::seconds(90);
  log.ToastWithDeadline("companies", "Se caută...", deadline);
  log.ToastDismiss("companies");
  ASSERT_EQ(rec->events.size(), 2u);
  auto& t = rec->events[0].second;
  EXPECT_EQ(rec->events[0].first, "toast");
  EXPECT_EQ(t["id"], "companies");
  // A toast with a deadline is marked as loading, and the deadline travels as a number of
  // milliseconds.
  EXPECT_EQ(t["loading"], true);
  EXPECT_EQ(t["persistent"], false);
  EXPECT_EQ(t["deadline"].get<int64_t>(), core::unixMillis(deadline));
  EXPECT_EQ(rec->events[1].first, "toast-dismiss");
  EXPECT_EQ(rec->events[1].second, (nlohmann::json{{"id", "companies"}}));
}

TEST_F(AppLogTest, EachLogIsItsOwn) {
  // Placed inside home_ so that TearDown removes it too.
  fs::path otherHome = home_ / "other";
  std::string otherOut;
  auto other = applog::Log::Open(otherHome, [&](std::string_view l) { otherOut += l; });
  log = open();
  log.SetEnabled(true);
  EXPECT_FALSE(other.IsEnabled());
  EXPECT_FALSE(fs::exists(otherHome / ".norvane" / "debug-logging"));
  auto rec = std::make_shared<Recorder>();
  log.SetContext(ctxWith(rec));
  // Printed although this log is off, because errors are; it sends no event, as it has no context.
  other.Error("Device", "x");
  log.Info("Poller", "y");
  EXPECT_EQ(otherOut, "[Device] ERROR: x\n");
  EXPECT_EQ(out_, "[Poller] y\n");
  ASSERT_EQ(rec->events.size(), 1u);  // the other log has no view
  // A copy is the same log.
  applog::Log copy = log;
  // Copies share one state, so switching the copy off switches log off too.
  copy.SetEnabled(false);
  EXPECT_FALSE(log.IsEnabled());
}

}  // namespace
