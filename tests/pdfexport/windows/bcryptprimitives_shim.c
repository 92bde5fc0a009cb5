// A test-only bcryptprimitives.dll for Wine 8, which has none: Rust's
// standard library (in the Typst addon) draws its random numbers from
// ProcessPrng there. Placed beside node.exe in the test's copy only; the
// installer must never carry it (its contents test checks).
#include <windows.h>

// After windows.h, whose types it uses.
#include <ntsecapi.h>

__declspec(dllexport) BOOL WINAPI ProcessPrng(PBYTE data, SIZE_T size) {
  while (size > 0) {
    ULONG part = size > 0x40000000 ? 0x40000000 : (ULONG)size;
    if (!RtlGenRandom(data, part)) return FALSE;
    data += part;
    size -= part;
  }
  return TRUE;
}
