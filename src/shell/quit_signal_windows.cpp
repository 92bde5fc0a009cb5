#include <windows.h>

#include <atomic>
#include <cstdlib>

#include "shell/quit_signal.h"

namespace norvane::shell {

namespace {

HANDLE quitEvent = nullptr;
std::atomic<int> signals{0};

BOOL WINAPI onConsoleEvent(DWORD kind) {
  if (kind != CTRL_C_EVENT && kind != CTRL_BREAK_EVENT && kind != CTRL_CLOSE_EVENT && kind != CTRL_LOGOFF_EVENT &&
      kind != CTRL_SHUTDOWN_EVENT)
    return FALSE;
  // A second one while shutting down ends the process at once.
  if (signals.fetch_add(1) > 0) std::_Exit(130);
  requestQuit();
  // The console's closing ends the process when this returns: give the
  // shutdown its time first.
  if (kind == CTRL_CLOSE_EVENT || kind == CTRL_LOGOFF_EVENT || kind == CTRL_SHUTDOWN_EVENT) ::Sleep(5000);
  return TRUE;
}

}  // namespace

bool installQuitHandlers() {
  // Manual reset: once asked, stays asked.
  if (!quitEvent) quitEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!quitEvent) return false;
  ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
  return true;
}

void requestQuit() {
  if (quitEvent) ::SetEvent(quitEvent);
}

void waitForQuit() {
  if (quitEvent) ::WaitForSingleObject(quitEvent, INFINITE);
}

}  // namespace norvane::shell
