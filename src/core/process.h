#pragma once
// Starting other programs. Never through a shell: the program and its
// arguments go to exec as they are, so no text of ours or of a user can
// become a command. A run ends when the program exits, is killed by a
// signal, or its Context ends.
//
//   ProcessOptions o{.argv = {"/usr/bin/typst", "--version"}};
//   o.stdoutMode = ProcessOptions::Stream::Capture;
//   ASSIGN_OR_RETURN(auto out, runProcess(ctx, o));   // out.out == "typst 0.10.0 ..."
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace norvane::core {

struct ProcessOptions {
  enum class Stream {
    Inherit,   // this process's own stream
    Discard,   // /dev/null
    Capture,   // read into the outcome (bounded by maxCapture)
    ToStderr,  // stdout only: into whatever stderr becomes
  };

  // argv[0] is the program: a path, or a bare name looked up in PATH when
  // searchPath is set.
  std::vector<std::string> argv;
  // "NAME=value" entries; nullopt passes this process's environment on.
  std::optional<std::vector<std::string>> env;
  // The working folder; empty keeps this process's.
  std::filesystem::path cwd;
  bool searchPath = false;
  // Address-space limit in bytes (RLIMIT_AS); 0 sets none.
  std::uint64_t memoryLimit = 0;
  Stream stdoutMode = Stream::Discard;
  Stream stderrMode = Stream::Capture;
  // Largest text kept of each captured stream.
  std::size_t maxCapture = 64 * 1024;
  // When the context ends first: kill the program (the run fails with the
  // context's error), or leave it running (the outcome says `running`) and
  // collect its exit in the background.
  bool killOnDone = true;
};

struct ProcessOutcome {
  int exitCode = -1;     // when it exited
  int signal = 0;        // when a signal ended it
  bool running = false;  // left running (killOnDone off)
  std::string out;       // captured stdout
  std::string err;       // captured stderr (and stdout sent there)

  bool succeeded() const { return !running && signal == 0 && exitCode == 0; }
};

// Runs the program to its end. Fails only when it could not be started
// ("start PROG: reason", the reason being the cause) or the context ended
// with killOnDone; an exit status or signal is the outcome's to tell.
Result<ProcessOutcome> runProcess(const Context& ctx, const ProcessOptions& opts);

// Starts the program and returns at once; its exit is collected in the
// background so that it leaves no zombie. Streams other than Capture apply.
Status startProcess(const ProcessOptions& opts);

}  // namespace norvane::core
