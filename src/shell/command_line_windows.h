#pragma once
// Command lines on Windows, where a program receives one text and splits it
// itself: each argument quoted so that the usual splitting gives it back
// exactly (core/windows.h).
#include <string>
#include <vector>

#include "core/windows.h"

namespace norvane::shell {

// The quoting lives with the other Windows helpers of core.
using core::joinCommandLine;
using core::quoteArgument;

}  // namespace norvane::shell
