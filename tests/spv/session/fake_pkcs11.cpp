// A PKCS#11 module that only knows its slots, for the detection tests.
// FAKE_PKCS11_SLOTS (read at C_Initialize) lists the slots holding a token,
// in order, comma-separated.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <p11-kit/pkcs11.h>

namespace {

std::vector<CK_SLOT_ID> slots;
bool initialized = false;

CK_RV fakeInitialize(void*) {
  if (initialized) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
  initialized = true;
  slots.clear();
  const char* env = std::getenv("FAKE_PKCS11_SLOTS");
  std::string s = env ? env : "";
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t comma = s.find(',', pos);
    if (comma == std::string::npos) comma = s.size();
    if (comma > pos) slots.push_back(std::strtoul(s.substr(pos, comma - pos).c_str(), nullptr, 10));
    pos = comma + 1;
  }
  return CKR_OK;
}

CK_RV fakeFinalize(void*) {
  if (!initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  initialized = false;
  return CKR_OK;
}

CK_RV fakeGetSlotList(CK_BBOOL, CK_SLOT_ID* list, CK_ULONG* count) {
  if (!initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (!list) {
    *count = slots.size();
    return CKR_OK;
  }
  if (*count < slots.size()) return CKR_BUFFER_TOO_SMALL;
  std::memcpy(list, slots.data(), slots.size() * sizeof(CK_SLOT_ID));
  *count = slots.size();
  return CKR_OK;
}

CK_FUNCTION_LIST functions = [] {
  CK_FUNCTION_LIST f{};
  f.version = {2, 40};
  f.C_Initialize = fakeInitialize;
  f.C_Finalize = fakeFinalize;
  f.C_GetSlotList = fakeGetSlotList;
  return f;
}();

}  // namespace

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST** out) {
  *out = &functions;
  return CKR_OK;
}

// Tests read it through dlsym: true while the module is initialised.
extern "C" __attribute__((visibility("default"))) int fake_pkcs11_initialized() {
  return initialized ? 1 : 0;
}
