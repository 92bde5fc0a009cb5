/*
 * Carries the quit through a pipe: requestQuit writes a byte, which stays there until waitForQuit
 * reads it, so a quit asked for before the wait still ends it. installQuitHandlers makes the pipe
 * and must come first.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "shell/quit_signal.h"

namespace norvane::shell {

namespace {

int quitPipe[2] = {-1, -1};
std::atomic<int> signals{0};

extern "C" void onQuitSignal(int) {
  // A second signal while shutting down ends the process at once.
  if (signals.fetch_add(1) > 0) _exit(130);
  requestQuit();
}

}  // namespace

bool installQuitHandlers() {
  if (quitPipe[0] < 0 && ::pipe2(quitPipe, O_CLOEXEC) != 0) return false;
  struct sigaction sa = {};
  sa.sa_handler = onQuitSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  return true;
}

void requestQuit() {
  char c = 'q';
  if (quitPipe[1] >= 0) (void)!::write(quitPipe[1], &c, 1);
}

void waitForQuit() {
  char c;
  // A handler run on this thread interrupts the read; the retry finds its byte.
  while (::read(quitPipe[0], &c, 1) < 0 && errno == EINTR) {
  }
}

}  // namespace norvane::shell
