// CPU time of this process per synced message, 100 KB documents, the pause
// after each message off, against the platform stand-in on this machine.
// Beside it: the same multipart request sent bare through the client, the
// least any sync could spend. Run: build/bench/zarnsync/zarnsync_bench [N]
#include <sys/resource.h>

#include <cstdio>

#include "../../tests/support/temp_dir.h"
#include "../../tests/support/zarn_standin.h"
#include "../../tests/zarnsync/archive.h"
#include "zarnsync/service.h"

using namespace norvane;

namespace {

// RUSAGE_SELF covers every thread of the process, so work a library hands to its own threads is
// counted too. User and system time are added: 1 s 200000 us and 0 s 300000 us give 1.5.
double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Stands in for a login: the session never expires and nothing is refreshed. main must set token
// before the service runs, since an empty one would be handed out just the same.
class Account : public auth::TokenSource {
 public:
  bool IsLoggedIn() override { return true; }
  core::Result<std::string> GetAccessToken() override { return token; }
  std::string token;
};

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 300;
  testutil::ZarnStandin zarn;
  if (!zarn.ok()) {
    std::fprintf(stderr, "stand-in did not start\n");
    return 1;
  }
  httplib::Client c("127.0.0.1", zarn.port());
  Account account;
  // The bare client and the service both send this token, so neither side pays for a login of its
  // own.
  account.token = nlohmann::json::parse(c.Get("/_control/token")->body)["access_token"];
  testutil::TempDir dir;
  core::Logger quiet([](std::string_view) {});
  auto cfg = config::Store::NewStoreAt(dir.path() / "cfg", quiet);
  auto store = db::Store::NewStore(dir.path() / "cfg");
  // The CIF given here is the one GetUnsyncedMessages is asked about at the end; the two must stay
  // the same for the leftover count to mean anything.
  auto msgs =
      testutil::writeArchive(**store, **cfg, dir.path() / "dl", {"12345678"}, n, 100 * 1024, {{"12345678", true}});
  // One HTTP client is handed to both measurements, so the ratio does not come from two
  // differently configured clients.
  auto http = *zarn::newHTTPClient();

  // Bare: the same body through the client, the file read each time.
  zarn::Client client =
      zarn::NewClient(zarn.url() + "/api", {zarn::WithBearer(account.token), zarn::WithHTTPClient(http)});
  // The clock starts once the client is built, so only the loop counts, with reading each file and
  // building its body inside it.
  double t0 = cpuSeconds();
  for (const auto& m : msgs) {
    auto content = core::readFile(m.DownloadPath);
    zarn::Body body{{"cif", nlohmann::json(m.CIF)},
                    {"identifier", nlohmann::json(m.ID)},
                    {"detalii", nlohmann::json(m.Details)},
                    {"message_type", nlohmann::json(m.Type)},
                    {"id_solicitare", nlohmann::json("")},
                    {"date", nlohmann::json(m.CreatedAtISO)},
                    {"file", zarn::File{m.DownloadPath, std::move(*content)}}};
    (void)client.RunTask(zarnsync::kSyncTask, &body);
  }
  double bare = (cpuSeconds() - t0) / n;

  zarnsync::Service::Options o;
  o.apiURL = zarn.url();
  o.http = http;
  o.pause = std::chrono::milliseconds(0);
  zarnsync::Service service(&account, cfg->get(), store->get(), quiet, o);
  int events = 0;
  // Dumping the payload puts the cost of turning events into text inside the measurement. The text
  // of a JSON value is never empty (null gives "null"), so each event adds exactly 1.
  service.SetEmitter([&](const std::string&, const nlohmann::json& p) { events += !p.dump().empty(); });
  double t1 = cpuSeconds();
  // The bare loop sent these messages without touching the store, so it marked none of them as
  // synced and the service still has them to send.
  service.syncAll();
  double full = (cpuSeconds() - t1) / n;
  // A count above 0 means that full was divided by more messages than were really synced, so the
  // time per message reads too low.
  auto left = (*store)->GetUnsyncedMessages("12345678");
  std::printf("messages: %d, 100 KB each; unsynced after the run: %zu; events: %d\n", n, left ? left->size() : 0,
              events);
  std::printf("bare platform call: %.3f ms CPU per message\n", bare * 1e3);
  std::printf("sync service:       %.3f ms CPU per message (target < 5 ms)\n", full * 1e3);
  // getrusage can report no progress over a very short run; the ratio is then printed as 0 instead
  // of dividing by zero.
  std::printf("ratio sync / bare:  %.2f\n", bare > 0 ? full / bare : 0.0);
  return 0;
}
