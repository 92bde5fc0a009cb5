// CPU and memory cost of token discovery, which runs every 5 seconds for
// the life of the program. Against a private pcscd with the virtual reader
// and one card: 1,000 listings through the provider, the same through the
// manager's tick (which also records the device in config.json), and a naive
// listing that opens a fresh PC/SC context each time, for comparison.
//
//   devices_bench [--listings N]
#include <PCSC/winscard.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>

#include <fmt/format.h>

#include "config/config.h"
#include "devices/manager.h"
#include "private_pcscd.h"
#include "virtual_card.h"

using namespace norvane;
using norvane::devstack::PrivatePcscd;
using norvane::devstack::VirtualCard;

namespace {

// User plus kernel time of all threads in this process, so background work done here during a run
// counts towards the listings too.
double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto tv = [](timeval t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return tv(ru.ru_utime) + tv(ru.ru_stime);
}

// utime + stime of another process, in seconds.
double processCPUSeconds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The second field is the command name in parentheses, which may itself hold spaces or ")", so
  // counting starts after the last ")". In "812 (pcscd) S 1 …", p + 2 lands on "S", the third
  // field, hence i starts at 3. An unreadable file leaves s empty and gives 0.
  auto p = s.rfind(')');
  if (p == std::string::npos) return 0;
  std::istringstream rest(s.substr(p + 2));
  std::string field;
  double ut = 0, st = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) ut = std::stod(field);
    if (i == 15) st = std::stod(field);
  }
  // The fields are in clock ticks: at 100 ticks a second, 150 + 50 makes 2.0 s. One tick is then
  // 10 ms, or 0.01 ms per listing over 1,000 listings, so small runs give coarse pcscd figures.
  return (ut + st) / double(sysconf(_SC_CLK_TCK));
}

long rssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  // "VmRSS:" is six characters; stol skips the blanks after it and stops before the unit, so
  // "VmRSS:   5120 kB" gives 5120. Without such a line the result is 0.
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// measure() fills this by position, so the order of the fields matters. Times are averages over
// the measured calls.
struct Figures {
  double cpuPerListingMs, pcscdPerListingMs, wallPerListingMs;
  long rssBefore, rssAfter;
};

// Runs `once` n times and averages; n must be above 0, since it divides every time. Results of the
// warm-up calls are ignored, and memory is first read after them, so their allocations don't show
// as growth.
Figures measure(int n, pid_t daemon, const std::function<bool()>& once) {
  for (int i = 0; i < 50; ++i) once();  // warm up: first allocations, caches
  long rssBefore = rssKiB();
  double c0 = cpuSeconds(), d0 = processCPUSeconds(daemon);
  auto w0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    // A failed listing may return early and would lower the average, so the whole run stops.
    if (!once()) {
      std::cerr << "listing failed at " << i << "\n";
      std::exit(1);
    }
  }
  auto w1 = std::chrono::steady_clock::now();
  double c1 = cpuSeconds(), d1 = processCPUSeconds(daemon);
  // Seconds become milliseconds per call: 0.5 s of CPU over 1,000 listings is 0.5 ms.
  return {(c1 - c0) * 1000 / n, (d1 - d0) * 1000 / n, std::chrono::duration<double, std::milli>(w1 - w0).count() / n,
          rssBefore, rssKiB()};
}

void print(const char* what, const Figures& f) {
  fmt::print("{:<34} cpu {:7.3f} ms/listing  pcscd {:7.3f} ms  wall {:7.3f} ms  rss {} -> {} KiB ({:+} KiB)\n", what,
             f.cpuPerListingMs, f.pcscdPerListingMs, f.wallPerListingMs, f.rssBefore, f.rssAfter,
             f.rssAfter - f.rssBefore);
}

// What a listing costs without a long-lived context: establish, list,
// connect, status, disconnect, release.
bool naiveListing() {
  SCARDCONTEXT ctx = 0;
  if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx) != SCARD_S_SUCCESS) return false;
  char readers[1024];
  DWORD len = sizeof readers;
  int found = 0;
  if (SCardListReaders(ctx, nullptr, readers, &len) == SCARD_S_SUCCESS) {
    // The names come back to back, each ended by a NUL, with an empty name closing the list.
    for (char* r = readers; *r; r += std::strlen(r) + 1) {
      SCARDHANDLE h = 0;
      DWORD proto = 0;
      // A reader without a card fails here and is passed over; no handle was opened, so there is
      // nothing to disconnect.
      if (SCardConnect(ctx, r, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &h, &proto) !=
          SCARD_S_SUCCESS)
        continue;
      char name[256];
      DWORD nameLen = sizeof name, state = 0, p = 0;
      unsigned char atr[MAX_ATR_SIZE];
      DWORD atrLen = sizeof atr;
      if (SCardStatus(h, name, &nameLen, &state, &p, atr, &atrLen) == SCARD_S_SUCCESS) ++found;
      // Leaves the card as it is, without a reset, for the next listing.
      SCardDisconnect(h, SCARD_LEAVE_CARD);
    }
  }
  SCardReleaseContext(ctx);
  // Only the first reader holds a card, so any other count is a failure.
  return found == 1;
}

// Keeps nothing in memory or on disk: Has says yes for every key while Get fails, so the tick's
// figures include no real password storage.
class NoPins : public devices::PasswordStore {
 public:
  core::Status Store(const std::string&, const std::string&) override { return {}; }
  core::Result<std::string> Get(const std::string&) override { return core::fail(core::Error("none")); }
  core::Result<bool> Has(const std::string&) override { return true; }
  core::Status Delete(const std::string&) override { return {}; }
};

}  // namespace

int main(int argc, char** argv) {
  int n = 1000;
  // Stops one short of the end so that a value always follows the flag; if repeated, the last one
  // wins.
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--listings") n = std::stoi(argv[i + 1]);

  auto daemon = PrivatePcscd::start(true);
  if (!daemon) {
    std::cerr << "devices_bench: " << daemon.error().text() << "\n";
    return 1;
  }
  VirtualCard card("127.0.0.1", (*daemon)->port(0), VirtualCard::defaultATR());
  if (auto st = card.plug(); !st) {
    std::cerr << "devices_bench: " << st.error().text() << "\n";
    return 1;
  }
  // The measured listings demand exactly one card, so they can't start until pcscd reports it.
  if (auto st = PrivatePcscd::waitForCard(PrivatePcscd::readerName(0), true); !st) {
    std::cerr << "devices_bench: " << st.error().text() << "\n";
    return 1;
  }
  pid_t pid = (*daemon)->pid();
  core::Logger quiet([](std::string_view) {});

  auto provider = devices::NewPCSCProvider(&quiet);
  if (!provider) {
    std::cerr << "devices_bench: " << provider.error().text() << "\n";
    return 1;
  }
  // The manager below gets this same provider, so the tick's extra cost over the plain listing is
  // the manager's own work.
  std::shared_ptr<devices::Provider> shared(std::move(*provider));
  auto ctx = core::Context::background();

  fmt::print("{} listings, one card in \"{}\", second reader empty\n", n, PrivatePcscd::readerName(0));
  auto list = measure(n, pid, [&] {
    auto r = shared->List(ctx);
    return r && r->size() == 1;
  });
  print("provider List (kept context)", list);

  auto naive = measure(n, pid, naiveListing);
  print("naive (context per listing)", naive);

  // The process id keeps concurrent runs out of each other's configuration.
  auto dir = std::filesystem::temp_directory_path() / fmt::format("nv-devices-bench-{}", getpid());
  auto cfg = config::Store::NewStoreAt(dir, quiet);
  if (!cfg) {
    std::cerr << "devices_bench: " << cfg.error().text() << "\n";
    return 1;
  }
  devices::Manager mgr(shared, std::make_shared<NoPins>(), **cfg, quiet);
  auto sub = mgr.Subscribe(1);  // stays full: the drop path is measured too
  // Checks only that the tick succeeded, not how many devices it saw.
  auto tick = measure(n, pid, [&] { return bool(mgr.tick(ctx)); });
  print("manager tick (+config.json write)", tick);
  std::filesystem::remove_all(dir);

  // Below 1 the kept context is cheaper: 0.3 ms against 1.2 ms prints 0.25.
  fmt::print("ratio provider/naive cpu: {:.2f}\n", list.cpuPerListingMs / naive.cpuPerListingMs);
  // Printed for the reader to compare; the exit code doesn't depend on it.
  fmt::print("target: < 2 ms cpu per listing, no rss growth\n");
  return 0;
}
