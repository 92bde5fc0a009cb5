#pragma once
// The common item dialogs (IFileSaveDialog, IFileOpenDialog), shown on the
// calling thread, which gets COM for the time of the call. An empty path
// means the user cancelled.
#include <string>

#include "core/app_context.h"

namespace norvane::shell {

core::Result<std::string> saveFileDialog(const core::SaveDialogOptions& opts);
core::Result<std::string> chooseDirectoryDialog(const core::DirectoryDialogOptions& opts);
core::Result<std::string> openFileDialog(const core::OpenDialogOptions& opts);

}  // namespace norvane::shell
