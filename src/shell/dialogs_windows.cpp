/*
 * Shows the system's save, folder and open dialogs and returns the choice as a UTF-8 path. Each
 * public function sets up COM, creates its dialog object, applies the caller's options and hands
 * over to show, which blocks until the user is done. Failure to create the dialog, show it or read
 * the choice becomes an error, while optional settings such as title or starting folder are
 * applied without checking their result.
 */
#include "shell/dialogs_windows.h"

#include <vector>

#include "core/paths.h"
#include "core/windows.h"

// After windows.h, which they need.
#include <objbase.h>
#include <shobjidl.h>

namespace norvane::shell {

namespace {

// COM for this thread while the dialog is up; a thread that has it already
// (in either model) keeps it as it was.
class ComScope {
 public:
  ComScope() : hr_(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
  ~ComScope() {
    // S_FALSE, meaning COM was already set up in this model, is a success too and needs its
    // matching call. A thread in the other model gives a failure code and must not be
    // uninitialised here.
    if (SUCCEEDED(hr_)) ::CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;

 private:
  HRESULT hr_;
};

// Owns one COM reference and releases it at scope end. Calls fill it through &p; do that once, as
// a second write would lose the first reference.
template <typename T>
struct Released {
  T* p = nullptr;
  ~Released() {
    if (p) p->Release();
  }
  T* operator->() const { return p; }
};

core::Error comError(std::string_view what, HRESULT hr) {
  return core::windowsError(what, static_cast<DWORD>(hr));
}

// Title, starting folder and file types, common to the three dialogs.
template <typename Opts>
void setCommon(IFileDialog* d, const Opts& opts) {
  if (!opts.title.empty()) d->SetTitle(core::widen(opts.title).c_str());
  if (!opts.defaultDirectory.empty()) {
    Released<IShellItem> folder;
    std::wstring dir = core::pathFromUtf8(opts.defaultDirectory).wstring();
    // A folder that cannot be resolved, such as a deleted one, is skipped and the dialog picks its
    // own start.
    if (SUCCEEDED(::SHCreateItemFromParsingName(dir.c_str(), nullptr, IID_PPV_ARGS(&folder.p)))) d->SetFolder(folder.p);
  }
}

void setFilters(IFileDialog* d, const std::vector<core::FileFilter>& filters) {
  if (filters.empty()) return;
  std::vector<std::wstring> texts;
  for (const auto& f : filters) {
    texts.push_back(core::widen(f.displayName));
    texts.push_back(core::widen(f.pattern));
  }
  std::vector<COMDLG_FILTERSPEC> specs;
  // The specs point into `texts`, so that vector must be complete before this loop and outlive
  // SetFileTypes. Name and pattern alternate: filter 1 sits at 2 and 3.
  for (std::size_t i = 0; i < texts.size(); i += 2) specs.push_back({texts[i].c_str(), texts[i + 1].c_str()});
  d->SetFileTypes(static_cast<UINT>(specs.size()), specs.data());
  // File types are counted from 1, so this selects the first.
  d->SetFileTypeIndex(1);
}

// Shows the dialog; the chosen path, or empty when cancelled.
core::Result<std::string> show(IFileDialog* d) {
  HRESULT hr = d->Show(nullptr);
  // Cancelling arrives as a failure code, so it must be tested before FAILED.
  if (hr == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return std::string();
  if (FAILED(hr)) return core::fail(comError("show the dialog", hr));
  Released<IShellItem> item;
  if (FAILED(hr = d->GetResult(&item.p))) return core::fail(comError("read the dialog's choice", hr));
  wchar_t* path = nullptr;
  if (FAILED(hr = item->GetDisplayName(SIGDN_FILESYSPATH, &path)))
    return core::fail(comError("read the dialog's choice", hr));
  std::string out = core::pathToUtf8(std::filesystem::path(path));
  ::CoTaskMemFree(path);
  return out;
}

}  // namespace

core::Result<std::string> saveFileDialog(const core::SaveDialogOptions& opts) {
  // Declared before the dialog so that it is destroyed after it: the reference must go before COM
  // does.
  ComScope com;
  Released<IFileSaveDialog> d;
  HRESULT hr = ::CoCreateInstance(CLSID_FileSaveDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&d.p));
  if (FAILED(hr)) return core::fail(comError("open the save dialog", hr));
  setCommon(d.p, opts);
  setFilters(d.p, opts.filters);
  if (!opts.defaultFilename.empty()) d->SetFileName(core::widen(opts.defaultFilename).c_str());
  // The first type's extension is added to a name typed without one.
  if (!opts.filters.empty()) {
    const std::string& pat = opts.filters.front().pattern;
    if (auto dot = pat.find("*."); dot != std::string::npos) {
      // "*.tar;*.tgz" has dot 0 and the semicolon at 5, so 3 characters give "tar". Without a
      // semicolon the huge length is cut at the end of the text: "*.txt" gives "txt". "*.*" gives
      // "*", which is no extension.
      std::string ext = pat.substr(dot + 2, pat.find(';', dot) - dot - 2);
      if (!ext.empty() && ext != "*") d->SetDefaultExtension(core::widen(ext).c_str());
    }
  }
  DWORD flags = 0;
  d->GetOptions(&flags);
  // Added to the flags just read, so the dialog's defaults stay. FORCEFILESYSTEM limits choices to
  // items with a real path, which show asks for.
  d->SetOptions(flags | FOS_FORCEFILESYSTEM | FOS_OVERWRITEPROMPT);
  return show(d.p);
}

core::Result<std::string> chooseDirectoryDialog(const core::DirectoryDialogOptions& opts) {
  ComScope com;
  Released<IFileOpenDialog> d;
  HRESULT hr = ::CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&d.p));
  if (FAILED(hr)) return core::fail(comError("open the folder dialog", hr));
  setCommon(d.p, opts);
  DWORD flags = 0;
  d->GetOptions(&flags);
  // PICKFOLDERS makes the open dialog choose folders instead of files.
  d->SetOptions(flags | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST);
  return show(d.p);
}

core::Result<std::string> openFileDialog(const core::OpenDialogOptions& opts) {
  ComScope com;
  Released<IFileOpenDialog> d;
  HRESULT hr = ::CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&d.p));
  if (FAILED(hr)) return core::fail(comError("open the file dialog", hr));
  setCommon(d.p, opts);
  setFilters(d.p, opts.filters);
  DWORD flags = 0;
  d->GetOptions(&flags);
  d->SetOptions(flags | FOS_FORCEFILESYSTEM | FOS_FILEMUSTEXIST);
  return show(d.p);
}

}  // namespace norvane::shell
