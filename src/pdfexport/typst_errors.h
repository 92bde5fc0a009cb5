#pragma once
// What a failed Typst run means, in words a user can act on: the error lines
// of its diagnostics, and whether it ran out of memory.
#include <string>

#include "core/error.h"
#include "core/process.h"

namespace norvane::pdfexport {

// The diagnostics worth showing: Typst's error lines, without the source
// excerpts that follow them.
std::string summariseStderr(const std::string& err);

// The error of a finished compile, or success when it exited with 0. Out of
// memory is named: "typst ended by signal 9 (out of memory): ...".
core::Status compileOutcome(const core::ProcessOutcome& run);

// True when a compile error's text says Typst ran out of memory.
bool isResourceTrap(const core::Error& e);

}  // namespace norvane::pdfexport
