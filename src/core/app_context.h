#pragma once
// The handle the desktop shell gives the services once the window exists:
// cancellation of the whole run, the event emitter and the dialogs.
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/error.h"

namespace norvane::core {

// Sends one named event with one JSON payload to the UI. Emitting never fails
// from the caller's point of view: a closed window simply drops the event.
class Emitter {
 public:
  virtual ~Emitter() = default;
  virtual void Emit(const std::string& name, const nlohmann::json& payload) = 0;
};

struct FileFilter {
  std::string displayName;  // "Fișiere XML (*.xml)"
  std::string pattern;      // "*.xml;*.zip"
};

struct SaveDialogOptions {
  std::string title;
  std::string defaultDirectory;
  std::string defaultFilename;
  std::vector<FileFilter> filters;
};

struct DirectoryDialogOptions {
  std::string title;
  std::string defaultDirectory;
};

struct OpenDialogOptions {
  std::string title;
  std::string defaultDirectory;
  std::vector<FileFilter> filters;
};

// Native dialogs and window actions. An empty path means the user cancelled.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual Result<std::string> SaveFile(const SaveDialogOptions& opts) = 0;
  virtual Result<std::string> ChooseDirectory(const DirectoryDialogOptions& opts) = 0;
  virtual Result<std::string> OpenFile(const OpenDialogOptions& opts) = 0;
  virtual void ShowWindow() {}
  virtual void Quit() {}
};

struct AppContext {
  Context ctx;                       // ends when the application shuts down
  std::shared_ptr<Emitter> emitter;  // never null once set by the shell
  std::shared_ptr<Dialogs> dialogs;  // may be null (no window)

  void Emit(const std::string& name, const nlohmann::json& payload = nullptr) const {
    if (emitter) emitter->Emit(name, payload);
  }
};

}  // namespace norvane::core
