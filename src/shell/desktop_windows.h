#pragma once
// The pieces of the Windows desktop helpers that the window and the tests
// use on their own.
#include <filesystem>
#include <string>

#include "core/error.h"

namespace norvane::shell {

// Whether the shell's default action on this file would run it.
bool runsAsProgram(const std::filesystem::path& path);
// "explorer.exe /select,PATH", the path quoted when it needs to be.
std::wstring revealCommandLine(const std::filesystem::path& path);
// Starts `program` (a full path) with `commandLine` (argv[0] included) and
// lets it run.
core::Status startDetached(const std::wstring& program, std::wstring commandLine);
// The shell's default action on a file, folder or address.
core::Status shellOpen(const std::wstring& target);

}  // namespace norvane::shell
