// The packages fail in English; the user reads the program's own wording.
#include "app/user_texts.h"

#include <gtest/gtest.h>

#include "app/app.h"
#include "spv/poller.h"
#include "updater/updater.h"

namespace norvane::app {
namespace {

TEST(UserTexts, KnownFailuresInTheUsersWords) {
  struct Case {
    core::Error err;
    std::string want;
  };
  // The error has its own English text and is recognised by its cause, ErrNoSourcesForCIF; the
  // company in the wanted text comes from userText's second argument, not from the error.
  const core::Error noSources = core::Error::withCause("no device associated with ACME SRL", spv::ErrNoSourcesForCIF);
  for (const auto& c : {
           Case{spv::ErrPollBusy, "o sincronizare este deja în curs"},
           Case{spv::ErrCIFRequired, "CIF lipsă"},
           Case{spv::ErrNoDatabase, "baza de date nu este disponibilă"},
           Case{noSources, "niciun dispozitiv asociat cu ACME SRL"},
           Case{updater::ErrUpdateDisabled, "actualizarea este dezactivată în modul dezvoltare"},
           // Anything else, and a known failure under a context, keep their text.
           Case{core::Error("dispozitivul x nu este conectat"), "dispozitivul x nu este conectat"},
           Case{core::Error::wrap("retry", spv::ErrPollBusy), "retry: sync already in progress"},
       }) {
    SCOPED_TRACE(c.err.text());
    EXPECT_EQ(userText(c.err, "ACME SRL"), c.want);
  }
}

TEST(UserTexts, TheBridgeCarriesTheUsersWordsForADisabledUpdate) {
  core::Logger logger{[](std::string_view) {}};
  // The stores and the device manager can be null because the only call made goes to
  // UpdateService.
  SpvService spv{nullptr, nullptr, nullptr, logger};
  updater::Options o;
  // This option is what makes ApplyUpdate refuse.
  o.devBuild = true;
  updater::UpdateService updates{o};
  shell::Bridge bridge;
  shell::EventHub hub;
  BindObjects(bridge, spv, nullptr, hub, false);
  BindSettings(bridge, spv, &updates);
  // The call goes by name with a JSON argument list, so the test fails if the bound method hands
  // back the package's English error without turning it into the user's wording.
  auto r = bridge.Call("UpdateService", "ApplyUpdate", nlohmann::json::array());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "actualizarea este dezactivată în modul dezvoltare");
}

}  // namespace
}  // namespace norvane::app
