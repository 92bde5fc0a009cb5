// A whole intake as the poller runs it, in its own process: one token
// session lists the stand-in's messages, stores them and downloads every
// document into a fresh downloads folder; then a second cycle that finds
// nothing new. Prints wall time of the first cycle, and wall and this
// process's CPU time of the second (the SoftHSM2 module runs in this process,
// so its signing counts; the stand-in does not).
// Environment: SPV_PKCS11_MODULE, SPV_PKCS11_SLOT, PROBE_PIN, NORVANE_SPV_URL,
// NORVANE_CA_FILE, PROBE_DIR (an empty folder for the stores).
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "devices/manager.h"
#include "endpoints_env.h"
#include "spv/poller.h"
#include "storage/password_store.h"

using namespace norvane;

namespace {

class OneToken : public devices::Provider {
 public:
  core::Status Close() override { return {}; }
  core::Result<std::vector<devices::Device>> List(const core::Context&) override {
    devices::Device d;
    d.ID = std::string(40, 'a');
    d.Reader = "Bench Reader";
    d.HardwareName = "SoftHSM";
    d.FriendlyName = "Bench";
    d.ATR = "3b00";
    return std::vector<devices::Device>{d};
  }
};

double cpuMillis() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main() {
  const char* dir = std::getenv("PROBE_DIR");
  const char* pin = std::getenv("PROBE_PIN");
  if (!dir || !pin) {
    std::fprintf(stderr, "set PROBE_DIR and PROBE_PIN\n");
    return 2;
  }
  core::Logger quiet([](std::string_view) {});
  auto cfg = config::Store::NewStoreAt(std::string(dir) + "/config", quiet);
  auto store = db::Store::NewStore(std::string(dir) + "/config");
  if (!cfg || !store) {
    std::fprintf(stderr, "stores: %s\n", !cfg ? cfg.error().what() : store.error().what());
    return 1;
  }
  (void)(*cfg)->SetDownloadsDir(std::string(dir) + "/downloads");
  std::shared_ptr<devices::PasswordStore> pins =
      storage::NewSQLitePasswordStore(**store, storage::NewUserDataProtector({nullptr, std::string(dir) + "/pin.key"}));
  devices::Manager manager(std::make_shared<OneToken>(), pins, **cfg, quiet);
  (void)manager.tick(core::Context::background());
  (void)pins->Store(std::string(40, 'a'), pin);

  spv::Poller poller(&manager, **cfg, store->get(), quiet, bench::endpointsFromEnvironment());
  int saved = 0;
  poller.SetUploadQueue([&](const std::string&) { ++saved; });

  auto t0 = std::chrono::steady_clock::now();
  poller.pollOnce(core::Context::background(), true);
  double first = since(t0);
  auto rows = (*store)->GetAllMessages();
  std::size_t stored = rows ? rows->size() : 0;

  // PROBE_IDLE_CYCLES cycles with nothing new (1 by default), averaged: many
  // of them let a profiler see the idle cycle alone.
  int idleCycles = 1;
  if (const char* n = std::getenv("PROBE_IDLE_CYCLES")) idleCycles = std::max(1, std::atoi(n));
  double c0 = cpuMillis();
  auto t1 = std::chrono::steady_clock::now();
  for (int i = 0; i < idleCycles; ++i) poller.pollOnce(core::Context::background(), true);
  double secondWall = since(t1) / idleCycles;
  double secondCPU = (cpuMillis() - c0) / idleCycles;

  std::printf("stored %zu, downloaded %d in %.1f ms (%.0f documents/s)\n", stored, saved, first,
              saved / (first / 1000));
  std::printf("cycle with nothing new: %.1f ms wall, %.1f ms CPU of this process\n", secondWall, secondCPU);
  return saved > 0 ? 0 : 1;
}
