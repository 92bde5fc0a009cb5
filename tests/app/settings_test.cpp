// The settings operations of the facade over real configuration and
// database files.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include <nlohmann/json.hpp>

#include "../support/temp_dir.h"
#include "app/spv_service.h"

namespace norvane::app {
namespace {

using nlohmann::json;

// The counting resolver set here can be called from a thread other than the test's, so resolutions
// is changed and awaited under mu.
class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg = std::move(*config::Store::NewStoreAt(tmp.path() / "cfg", logger));
    db = std::move(*db::Store::NewStore(tmp.path() / "cfg"));
    // Both stores are opened first because the facade is given plain pointers to them; spv must be
    // gone before cfg and db are.
    spv = std::make_unique<SpvService>(cfg.get(), db.get(), nullptr, logger);
    spv->SetCompanyNameResolver([this] {
      std::lock_guard lk(mu);
      ++resolutions;
      cv.notify_all();
    });
  }
  // spv is declared before mu, cv and resolutions, so it would be destroyed after them. Resetting
  // it here ends the resolutions, whose callback uses all three, while they still exist.
  void TearDown() override { spv.reset(); }
  // Waits without a timeout: a resolution that never comes makes the test hang here rather than
  // fail. The result can exceed n.
  int waitResolutions(int n) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return resolutions >= n; });
    return resolutions;
  }

  testutil::TempDir tmp;
  core::Logger logger{[](std::string_view) {}};
  std::unique_ptr<config::Store> cfg;
  std::unique_ptr<db::Store> db;
  std::unique_ptr<SpvService> spv;
  std::mutex mu;
  std::condition_variable cv;
  int resolutions = 0;
};

TEST_F(Settings, PKCS11SettingsAreMergedFromTheLooseObject) {
  ASSERT_TRUE(spv->SavePKCS11Settings(json{{"module_path", "/m.so"},
                                           {"config_path", "/c"},
                                           {"slot", 3},
                                           {"poll_interval_minutes", 15},
                                           {"personal_cnp", "1900101000000"}}));
  // The cases run in order on one store, so each want carries over what the earlier saves left. A
  // poll_days of 0 becomes 50 and 7.9 is cut to 7; a null slot, a numeric config_path and the
  // unknown key other change nothing; an empty module_path clears the stored one, so its key
  // disappears, and a poll_interval_minutes of -4 becomes 60.
  struct Case {
    json in;
    json want;
  } cases[] = {
      {{{"poll_days", 7}},
       {{"module_path", "/m.so"},
        {"config_path", "/c"},
        {"slot", 3},
        {"poll_days", 7},
        {"poll_interval_minutes", 15},
        {"personal_cnp", "1900101000000"}}},
      {{{"poll_days", 0}},
       {{"module_path", "/m.so"},
        {"config_path", "/c"},
        {"slot", 3},
        {"poll_days", 50},
        {"poll_interval_minutes", 15},
        {"personal_cnp", "1900101000000"}}},
      {{{"poll_days", 7.9}, {"slot", nullptr}, {"config_path", 5}, {"other", true}},
       {{"module_path", "/m.so"},
        {"config_path", "/c"},
        {"slot", 3},
        {"poll_days", 7},
        {"poll_interval_minutes", 15},
        {"personal_cnp", "1900101000000"}}},
      {{{"slot", 2}, {"module_path", ""}, {"poll_interval_minutes", -4}},
       {{"config_path", "/c"},
        {"slot", 2},
        {"poll_days", 7},
        {"poll_interval_minutes", 60},
        {"personal_cnp", "1900101000000"}}},
  };
  // Starts at 1 for the save before the table. Four cases bring it to 5, and the personal code
  // saved below makes the sixth resolution.
  int n = 1;
  for (const auto& c : cases) {
    ASSERT_TRUE(spv->SavePKCS11Settings(c.in)) << c.in.dump();
    EXPECT_EQ(spv->GetSettings(), json({{"pkcs11", c.want}})) << c.in.dump();
    ++n;
    EXPECT_GE(waitResolutions(n), n);
  }
  for (const json& bad : {json::array({1}), json("text"), json(nullptr), json(4)}) {
    auto st = spv->SavePKCS11Settings(bad);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "invalid settings format");
  }
  ASSERT_TRUE(spv->SavePersonalCNP(" 2900101000000 "));
  EXPECT_EQ(cfg->GetPKCS11Settings().PersonalCNP, " 2900101000000 ");
  waitResolutions(n + 1);
  spv.reset();                    // joins the resolutions
  EXPECT_EQ(resolutions, n + 1);  // none for the refused objects
}

TEST_F(Settings, DownloadsLocationIsDefaultDespiteATrailingSeparator) {
  json loc = spv->GetDownloadsLocation();
  EXPECT_EQ(loc["is_default"], true);
  // Two extra separators are added to the default path, so a plain text comparison would call it
  // another folder.
  ASSERT_TRUE(cfg->SetDownloadsDir(cfg->DefaultDownloadsDir() + "//"));
  loc = spv->GetDownloadsLocation();
  EXPECT_EQ(loc["is_default"], true);
  EXPECT_EQ(loc["default"], cfg->DefaultDownloadsDir());
  ASSERT_TRUE(cfg->SetDownloadsDir((tmp.path() / "elsewhere").string()));
  EXPECT_EQ(spv->GetDownloadsLocation()["is_default"], false);
}

// Startup is not called in this fixture, so the facade has been given no dialogs to ask.
TEST_F(Settings, PickDownloadsDirWithoutAWindowIsADialogError) {
  auto r = spv->PickDownloadsDir();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("dialog error: ")) << r.error().text();
}

}  // namespace
}  // namespace norvane::app
