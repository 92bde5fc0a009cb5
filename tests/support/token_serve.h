#pragma once
// The norvane executable in serve mode with a token plugged into a virtual
// reader (a private pcscd), its keys on SoftHSM2, and the SPV stand-in
// answering from a scenario file: what the serve-mode poller tests and the
// soak run start from. Include paths of spv_session_support and the
// devstack's virtual card are needed.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/files.h"
#include "db/store.h"
#include "norvane_serve.h"
#include "private_pcscd.h"
#include "storage/password_store.h"
#include "support.h"
#include "virtual_card.h"

namespace norvane::testutil {

class TokenServeTest : public ::testing::Test {
 protected:
  static constexpr const char* kPIN = "4321";

  void SetUp() override {
    namespace fs = std::filesystem;
    using spv::testing::pki;
    root = tmp.path;
    for (auto d : {"docs", "nss"}) fs::create_directories(root / d);
    pkiDir = root / "ca";
    pki("ca.sh", {pkiDir.string()});
    softhsmConf = pki("softhsm-token.sh", {(root / "token").string(), pkiDir.string(), kPIN, "rsa"});
    scenarioFile = root / "scenario.json";
    requestLog = root / "requests.jsonl";
    writeScenario(nlohmann::json::object());
    standIn = std::make_unique<spv::testing::StandIn>(pkiDir, scenarioFile, requestLog);

    auto d = devstack::PrivatePcscd::start(true);
    ASSERT_TRUE(d) << "pcscd could not run here: " << d.error().text();
    daemon = std::move(*d);
    card = std::make_unique<devstack::VirtualCard>("127.0.0.1", daemon->port(0), devstack::VirtualCard::defaultATR());
    auto st = card->plug();
    ASSERT_TRUE(st) << st.error().text();
    ASSERT_TRUE(devstack::PrivatePcscd::waitForCard(devstack::PrivatePcscd::readerName(0), true));

    env = privateHome(root);
    env.insert(env.end(),
               {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + (root / "no-bus").string(),
                "PCSCLITE_CSOCK_NAME=" + daemon->socketPath(), "SOFTHSM2_CONF=" + softhsmConf,
                "SPV_PKCS11_MODULE=" + std::string(spv::testing::kSoftHSM), "NORVANE_SPV_URL=" + standIn->url(),
                "NORVANE_CA_FILE=" + (pkiDir / "ca.pem").string(), "NSS_DB_DIR=" + (root / "nss").string()});
  }

  void writeScenario(const nlohmann::json& sc) { ASSERT_TRUE(core::writeFileAtomic(scenarioFile, sc.dump())); }

  // Starts the program and its event stream; returns once it serves.
  void start() {
    ASSERT_TRUE(app.start(root, env));
    events = app.events();
  }

  // The token's identifier from the process log's line announcing it (the
  // event of the first listing may come before the event stream is open).
  std::string deviceID() {
    const std::string mark = "manager: device added ";
    EXPECT_TRUE(app.waitForOutput(mark)) << app.output();
    std::string text = app.output();
    auto at = text.find(mark);
    return at == std::string::npos ? "" : text.substr(at + mark.size(), 40);
  }

  // The PIN stored the way the program keeps it (protected, in its
  // database), while it runs.
  void storePIN(const std::string& id) {
    auto store = db::Store::NewStore(root / "config" / "norvane");
    ASSERT_TRUE(store) << store.error().text();
    auto pins = storage::NewSQLitePasswordStore(
        **store, storage::NewUserDataProtector({nullptr, root / "data" / "norvane" / "pin.key"}));
    ASSERT_TRUE(pins->Store(id, kPIN));
    ASSERT_TRUE((*store)->Close());
  }

  std::filesystem::path downloadsDir() const { return root / "config" / "norvane" / "downloads"; }

  spv::testing::TempDir tmp;
  std::filesystem::path root, pkiDir, scenarioFile, requestLog;
  std::string softhsmConf;
  std::unique_ptr<spv::testing::StandIn> standIn;
  std::unique_ptr<devstack::PrivatePcscd> daemon;
  std::unique_ptr<devstack::VirtualCard> card;
  std::vector<std::string> env;
  NorvaneServer app;
  std::unique_ptr<EventStream> events;
};

}  // namespace norvane::testutil
