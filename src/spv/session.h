#pragma once
// One open mutual-TLS connection context to SPV, from a token or a store
// certificate.
#include <functional>
#include <memory>
#include <string>

#include "spv/http.h"

namespace norvane::spv {

class Session {
 public:
  Session() = default;
  Session(std::shared_ptr<HttpClient> client, std::function<void()> closer)
      : httpClient(std::move(client)), closer(std::move(closer)) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  Session(Session&&) = default;
  Session& operator=(Session&&) = default;
  ~Session() { Close(); }

  // Runs the release action once; later calls do nothing.
  void Close() {
    if (closer) {
      auto c = std::move(closer);
      closer = nullptr;
      c();
    }
  }

  std::shared_ptr<HttpClient> httpClient;
  // The service's base address the calls use (empty: the build's setting).
  std::string baseURL;
  std::function<void()> closer;
};

}  // namespace norvane::spv
