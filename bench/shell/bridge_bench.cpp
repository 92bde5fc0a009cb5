// A bridge round trip in serve mode (HTTP on loopback, keep-alive) with a
// 1 KB result, beside the same call made in-process, and the cost of one
// event on an open event stream.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "shell/serve.h"

namespace {

using norvane::shell::json;

struct Fixture {
  Fixture() {
    assets.Add("/index.html", "<!doctype html>");
    bridge.AddObject("main.SpvService");
    bridge.Bind("main.SpvService", "Kilobyte", []() { return std::string(1024, 'x'); });
    transport = std::make_unique<norvane::shell::ServeTransport>(bridge, hub, assets, norvane::shell::ServeOptions{});
    if (!transport->Bind()) std::abort();
    transport->Start();
  }
  ~Fixture() { transport->Stop(); }
  norvane::shell::Assets assets;
  norvane::shell::Bridge bridge;
  norvane::shell::EventHub hub;
  std::unique_ptr<norvane::shell::ServeTransport> transport;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ServeRoundTrip1KB(benchmark::State& state) {
  auto& f = fixture();
  httplib::Client c("127.0.0.1", f.transport->Port());
  c.set_keep_alive(true);
  c.set_tcp_nodelay(true);  // as browsers do
  httplib::Headers h{{"Authorization", "Bearer " + f.transport->Token()}};
  const std::string body = R"({"object":"SpvService","method":"Kilobyte","args":[]})";
  for (auto _ : state) {
    auto r = c.Post("/api/call", h, body, "application/json");
    if (!r || r->status != 200 || r->body.size() < 1024) state.SkipWithError("call failed");
    benchmark::DoNotOptimize(r->body.data());
  }
}
BENCHMARK(BM_ServeRoundTrip1KB)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same call without the transport, on its own task as the UI's are.
void BM_InProcessAsyncCall1KB(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    f.bridge.CallAsync("SpvService", "Kilobyte", json::array(),
                       [&](const norvane::core::Result<norvane::shell::Reply>&) {
                         std::lock_guard lk(mu);
                         done = true;
                         cv.notify_one();
                       });
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return done; });
  }
}
BENCHMARK(BM_InProcessAsyncCall1KB)->UseRealTime()->Unit(benchmark::kMicrosecond);

// From Emit to the frame arriving at a reader of the event stream.
void BM_ServeEventLatency(benchmark::State& state) {
  auto& f = fixture();
  std::mutex mu;
  std::condition_variable cv;
  std::size_t seen = 0;
  bool connected = false;
  httplib::Client c("127.0.0.1", f.transport->Port());
  std::thread reader([&] {
    c.Get(("/api/events?token=" + f.transport->Token()).c_str(), [&](const char* d, size_t n) {
      std::lock_guard lk(mu);
      if (std::string_view(d, n).find(": connected") != std::string_view::npos) connected = true;
      for (size_t i = 0; i + 6 <= n; ++i)
        if (std::string_view(d + i, 6) == "event:") ++seen;
      cv.notify_all();
      return true;
    });
  });
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return connected; });
  }
  std::size_t want = 0;
  for (auto _ : state) {
    f.hub.Emit("toast", json{{"id", "bench"}, {"message", std::string(200, 'm')}});
    ++want;
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return seen >= want; });
  }
  c.stop();
  reader.join();
}
BENCHMARK(BM_ServeEventLatency)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
