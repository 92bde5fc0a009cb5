// The answers of the identity provider and of the platform: the token
// endpoint's JSON and a task's answer object.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/zarn_client.h"
#include "auth/auth_service.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)norvane::auth::parseTokenResponse(in);
  auto a = norvane::zarn::decodeAnswer(in);
  if (a && *a) {
    auto s = (*a)->find("success");
    if (s != (*a)->end() && s->is_boolean()) (void)s->get<bool>();
    auto t = (*a)->find("tenants");
    if (t != (*a)->end() && t->is_array())
      for (const auto& e : *t)
        if (e.is_object() && e.contains("vatid")) (void)norvane::zarn::plainText(e["vatid"]);
  }
  return 0;
}
