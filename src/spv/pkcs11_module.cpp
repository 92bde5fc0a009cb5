/*
 * Keeps at most one live module per path string and wraps PKCS#11 calls and their errors. acquire
 * hands out shared pointers whose deleter lowers a count in the registry; when it reaches zero the
 * module is finalised and unloaded. Loading, counting and deleting all happen under registryMu.
 * Errors built from a return value keep it in their cause chain, where pkcs11ReturnValue finds it.
 */
#include "spv/pkcs11_module.h"

#include <atomic>
#include <map>
#include <mutex>

#include <fmt/format.h>

namespace norvane::spv {

namespace {

// Identity shared by every module error, so the return value can be read back.
const core::Error& moduleErrorKind() {
  static const core::Error e = core::Error::sentinel("pkcs11 error");
  return e;
}

// refs counts calls to acquire, not copies of the pointers: each call makes a shared_ptr with its
// own control block, and that block runs the deleter once.
struct Entry {
  Pkcs11Module* module = nullptr;
  int refs = 0;
};

std::mutex registryMu;
std::map<std::string, Entry>& registry() {
  static std::map<std::string, Entry> m;
  return m;
}
std::atomic<int> loadCount{0};

}  // namespace

std::string ckrName(CK_RV rv) {
  switch (rv) {
// One token gives both the case and its text. The # operator takes the argument before expansion,
// so the result is "CKR_OK" and not its number.
#define NV_CKR(x) \
  case x:         \
    return #x;
    NV_CKR(CKR_OK)
    NV_CKR(CKR_CANCEL)
    NV_CKR(CKR_HOST_MEMORY)
    NV_CKR(CKR_SLOT_ID_INVALID)
    NV_CKR(CKR_GENERAL_ERROR)
    NV_CKR(CKR_FUNCTION_FAILED)
    NV_CKR(CKR_ARGUMENTS_BAD)
    NV_CKR(CKR_CANT_LOCK)
    NV_CKR(CKR_ATTRIBUTE_TYPE_INVALID)
    NV_CKR(CKR_DEVICE_ERROR)
    NV_CKR(CKR_DEVICE_MEMORY)
    NV_CKR(CKR_DEVICE_REMOVED)
    NV_CKR(CKR_FUNCTION_NOT_SUPPORTED)
    NV_CKR(CKR_KEY_HANDLE_INVALID)
    NV_CKR(CKR_KEY_TYPE_INCONSISTENT)
    NV_CKR(CKR_KEY_FUNCTION_NOT_PERMITTED)
    NV_CKR(CKR_MECHANISM_INVALID)
    NV_CKR(CKR_MECHANISM_PARAM_INVALID)
    NV_CKR(CKR_OBJECT_HANDLE_INVALID)
    NV_CKR(CKR_OPERATION_ACTIVE)
    NV_CKR(CKR_OPERATION_NOT_INITIALIZED)
    NV_CKR(CKR_PIN_INCORRECT)
    NV_CKR(CKR_PIN_INVALID)
    NV_CKR(CKR_PIN_LEN_RANGE)
    NV_CKR(CKR_PIN_EXPIRED)
    NV_CKR(CKR_PIN_LOCKED)
    NV_CKR(CKR_SESSION_CLOSED)
    NV_CKR(CKR_SESSION_COUNT)
    NV_CKR(CKR_SESSION_HANDLE_INVALID)
    NV_CKR(CKR_TOKEN_NOT_PRESENT)
    NV_CKR(CKR_TOKEN_NOT_RECOGNIZED)
    NV_CKR(CKR_USER_ALREADY_LOGGED_IN)
    NV_CKR(CKR_USER_NOT_LOGGED_IN)
    NV_CKR(CKR_USER_PIN_NOT_INITIALIZED)
    NV_CKR(CKR_USER_TYPE_INVALID)
    NV_CKR(CKR_DATA_LEN_RANGE)
    NV_CKR(CKR_BUFFER_TOO_SMALL)
    NV_CKR(CKR_CRYPTOKI_NOT_INITIALIZED)
    NV_CKR(CKR_CRYPTOKI_ALREADY_INITIALIZED)
#undef NV_CKR
    default:
      // Codes outside the table keep their number, so 0x80000001 reads "CKR_0x80000001".
      return fmt::format("CKR_0x{:X}", static_cast<unsigned long>(rv));
  }
}

// The code travels in the cause while the text is for people: CKR_PIN_INCORRECT gives "pkcs11:
// 0xA0: CKR_PIN_INCORRECT".
core::Error pkcs11Error(CK_RV rv) {
  auto kind = moduleErrorKind().withCode(static_cast<int>(rv));
  return core::Error::withCause(fmt::format("pkcs11: 0x{:X}: {}", static_cast<unsigned long>(rv), ckrName(rv)), kind);
}

core::Error pkcs11Error(std::string_view op, CK_RV rv) {
  return core::Error::wrap(op, pkcs11Error(rv));
}

// Walks the causes from the outside in and returns the first module code, however often the error
// was wrapped. 0 means that the chain holds no module error.
CK_RV pkcs11ReturnValue(const core::Error& err) {
  for (const core::Error* e = &err; e; e = e->cause())
    if (e->same(moduleErrorKind())) return static_cast<CK_RV>(e->code());
  return 0;
}

core::Result<std::shared_ptr<Pkcs11Module>> Pkcs11Module::acquire(const std::string& path) {
  std::lock_guard lock(registryMu);
  auto& reg = registry();
  // The path is captured by value because the deleter outlives this call. It looks the entry up
  // again under the lock, since the registry may have changed by then.
  auto release = [path](Pkcs11Module*) {
    std::lock_guard l(registryMu);
    auto it = registry().find(path);
    if (it == registry().end() || --it->second.refs > 0) return;
    delete it->second.module;  // finalise and unload under the lock, so a new load cannot overlap
    registry().erase(it);
  };
  if (auto it = reg.find(path); it != reg.end()) {
    ++it->second.refs;
    return std::shared_ptr<Pkcs11Module>(it->second.module, release);
  }

  // A plain unique_ptr owns the module until loading succeeds, so early returns delete it
  // directly. The registry deleter would lock registryMu a second time and hang.
  std::unique_ptr<Pkcs11Module> m(new Pkcs11Module());
  m->path_ = path;
  auto lib = SharedLibrary::open(path);
  if (!lib) return core::failf("failed to load pkcs11 module {}", path);
  m->library_ = std::move(*lib);
  // Counts libraries opened, including those that fail to initialise below.
  loadCount.fetch_add(1);
  auto getList = reinterpret_cast<CK_C_GetFunctionList>(m->library_.symbol("C_GetFunctionList"));
  if (!getList || getList(&m->fn_) != CKR_OK || !m->fn_) {
    // A null function list tells the destructor to skip C_Finalize and just close the library.
    m->fn_ = nullptr;
    return core::failf("failed to load pkcs11 module {}", path);
  }
  CK_C_INITIALIZE_ARGS args{};
  // Tells the module that it may use the system's own locks, as several threads may call it.
  args.flags = CKF_OS_LOCKING_OK;
  CK_RV rv = m->fn_->C_Initialize(&args);
  if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
    m->fn_ = nullptr;  // nothing to finalise
    return core::fail(pkcs11Error(rv));
  }
  // If other code in the process had already initialised the module, it stays usable here, but
  // finalising it is left to that code.
  m->ownsInit_ = rv == CKR_OK;
  auto* raw = m.release();
  reg[path] = Entry{raw, 1};
  return std::shared_ptr<Pkcs11Module>(raw, release);
}

Pkcs11Module::~Pkcs11Module() {
  // Finalising comes before closing because fn_ points into the loaded library.
  if (fn_ && ownsInit_) fn_->C_Finalize(nullptr);
  library_.close();
}

// Asks for the count first and then for the IDs, both limited to slots with a token present. If
// tokens appear in between, the second call reports a buffer too small and the error is returned.
core::Result<std::vector<CK_SLOT_ID>> Pkcs11Module::slotsWithToken() const {
  CK_ULONG n = 0;
  CK_RV rv = fn_->C_GetSlotList(CK_TRUE, nullptr, &n);
  if (rv != CKR_OK) return core::fail(pkcs11Error(rv));
  std::vector<CK_SLOT_ID> slots(n);
  if (n > 0) {
    rv = fn_->C_GetSlotList(CK_TRUE, slots.data(), &n);
    if (rv != CKR_OK) return core::fail(pkcs11Error(rv));
    // A token may have been pulled since the count, so the list shrinks to what was written.
    slots.resize(n);
  }
  return slots;
}

int Pkcs11Module::loadCountForTesting() {
  return loadCount.load();
}

core::Result<std::string> getAttribute(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o,
                                       CK_ATTRIBUTE_TYPE type) {
  CK_ATTRIBUTE a{type, nullptr, 0};
  CK_RV rv = fn->C_GetAttributeValue(s, o, &a, 1);
  // A missing or sensitive attribute gives an empty string, which callers cannot tell from an
  // empty value. The length marker must be tested before the allocation, as it is the largest
  // CK_ULONG.
  if (rv == CKR_ATTRIBUTE_TYPE_INVALID || rv == CKR_ATTRIBUTE_SENSITIVE || a.ulValueLen == CK_UNAVAILABLE_INFORMATION)
    return std::string();
  if (rv != CKR_OK) return core::fail(pkcs11Error("C_GetAttributeValue", rv));
  std::string out(a.ulValueLen, '\0');
  a.pValue = out.data();
  rv = fn->C_GetAttributeValue(s, o, &a, 1);
  if (rv != CKR_OK) return core::fail(pkcs11Error("C_GetAttributeValue", rv));
  // The second call may report a shorter value than the first.
  out.resize(a.ulValueLen);
  return out;
}

// The template is taken by value because the C call wants a mutable pointer. An empty one matches
// all objects visible to the session.
core::Result<std::vector<CK_OBJECT_HANDLE>> findObjects(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE s,
                                                        std::vector<CK_ATTRIBUTE> tmpl) {
  CK_RV rv = fn->C_FindObjectsInit(s, tmpl.data(), tmpl.size());
  if (rv != CKR_OK) return core::fail(pkcs11Error("C_FindObjectsInit", rv));
  std::vector<CK_OBJECT_HANDLE> out;
  for (;;) {
    CK_OBJECT_HANDLE batch[32];
    CK_ULONG got = 0;
    rv = fn->C_FindObjects(s, batch, 32, &got);
    if (rv != CKR_OK) {
      fn->C_FindObjectsFinal(s);
      return core::fail(pkcs11Error("C_FindObjects", rv));
    }
    // Only an empty batch ends the search, not a short one: 70 objects could arrive as 32, 32 and
    // 6, followed by 0.
    if (got == 0) break;
    out.insert(out.end(), batch, batch + got);
  }
  // A session allows one active search, so it is closed on the error path as well; left open, the
  // next C_FindObjectsInit would fail with CKR_OPERATION_ACTIVE.
  fn->C_FindObjectsFinal(s);
  return out;
}

}  // namespace norvane::spv
