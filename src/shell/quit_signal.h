#pragma once
// The end of a run without a window of our own: an interrupt or termination
// from outside (SIGINT/SIGTERM; on Windows Ctrl+C, Ctrl+Break or the console
// closing), or a quit asked for inside (the UI, the browser window closing).
// One per process: signal handlers can reach nothing else.
namespace norvane::shell {

// Installs the handlers; a second signal while quitting ends the process at once.
bool installQuitHandlers();
// Asks the waiting run to end; safe from any thread.
void requestQuit();
// Returns once a quit is asked for (or was, before the call).
void waitForQuit();

}  // namespace norvane::shell
