// One whole token run as the poller makes it, in its own process: resolve
// module and slot, open the session, list three days, download one document.
// Module and slot come from SPV_PKCS11_MODULE / SPV_PKCS11_SLOT, the PIN from
// PROBE_PIN, the service from NORVANE_SPV_URL.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "config/config.h"
#include "endpoints_env.h"
#include "spv/calls.h"
#include "spv/module_slot.h"
#include "spv/token_session.h"

using namespace norvane;

namespace {
// With PROBE_TIMING set, each phase's time goes to stderr.
void phase(const char* name) {
  static const bool on = std::getenv("PROBE_TIMING") != nullptr;
  static auto last = std::chrono::steady_clock::now();
  auto now = std::chrono::steady_clock::now();
  if (on) std::fprintf(stderr, "%-10s %6.1f ms\n", name, std::chrono::duration<double, std::milli>(now - last).count());
  last = now;
}

}  // namespace

int main() {
  phase("start");
  const spv::Endpoints env = bench::endpointsFromEnvironment();
  auto where = spv::DetermineModuleAndSlot(config::PKCS11Settings{}, env.pkcs11);
  if (!where) {
    std::fprintf(stderr, "resolve: %s\n", where.error().what());
    return 1;
  }
  phase("resolve");
  const char* pin = std::getenv("PROBE_PIN");
  spv::Client client{where->modulePath, where->slot, pin ? pin : "", env.spvURL, env.extraCAFile};
  auto session = client.OpenSession();
  if (!session) {
    std::fprintf(stderr, "open session: %s\n", session.error().what());
    return 1;
  }
  phase("open");
  auto [ctx, cancel] = core::Context::background().withTimeout(std::chrono::seconds(60));
  auto list = spv::FetchMessagesWithSession(ctx, &*session, 3, "");
  if (!list.ok() || list.response->Messages.empty()) {
    std::fprintf(stderr, "listing: %s\n", list.error ? list.error->what() : "no messages");
    return 1;
  }
  phase("listing");
  auto doc = spv::DownloadMessage(ctx, &*session, list.response->Messages.front().ID);
  if (!doc) {
    std::fprintf(stderr, "download: %s\n", doc.error().what());
    return 1;
  }
  phase("download");
  std::printf("%zu messages, %zu bytes\n", list.response->Messages.size(), doc->size());
  session->Close();
  cancel();
  phase("close");
  return 0;
}
