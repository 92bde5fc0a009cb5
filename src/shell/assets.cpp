/*
 * Answers requests for the UI's files from memory. RegisterEmbedded records a table, the first
 * call of Embedded turns it into a map, and Find looks paths up there; Resolve adds the fallback
 * to the start page. The map owns its paths but only views the data, and a returned Asset views
 * both, so the Assets object and the data must outlive it.
 */
#include "shell/assets.h"

#include <array>
#include <utility>

namespace norvane::shell {

namespace {
// The executable's generated table, handed over by its start-up code before
// main; the libraries and tests have none. (A weak undefined symbol would
// do the same on ELF only.)
const EmbeddedFile* embeddedFiles = nullptr;
unsigned long embeddedCount = 0;
}  // namespace

// Must run before the first Embedded call, which fixes the contents for the rest of the run.
bool Assets::RegisterEmbedded(const EmbeddedFile* files, unsigned long count) {
  embeddedFiles = files;
  embeddedCount = count;
  return true;
}

// Paths are taken as they stand, without adding a slash, and the first of two equal paths wins.
// Add differs in both: it turns "app.js" into "/app.js" and replaces an earlier file.
Assets::Assets(const EmbeddedFile* files, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i)
    files_.emplace(files[i].path, std::string_view(reinterpret_cast<const char*>(files[i].data), files[i].size));
}

void Assets::Add(std::string path, std::string_view data) {
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  files_[std::move(path)] = data;
}

namespace {
std::string_view stripQuery(std::string_view p) {
  auto q = p.find_first_of("?#");
  if (q != std::string_view::npos) p = p.substr(0, q);
  return p;
}
}  // namespace

std::optional<Asset> Assets::Find(std::string_view path) const {
  path = stripQuery(path);
  if (path.empty() || path == "/") path = "/index.html";
  auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  // Views the map's key rather than the caller's path, so the answer does not depend on the
  // request text staying alive.
  return Asset{it->first, it->second, contentTypeFor(it->first)};
}

std::optional<Asset> Assets::Resolve(std::string_view path) const {
  if (auto a = Find(path)) return a;
  path = stripQuery(path);
  auto slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Only the last segment decides: "/v1.2/list" is a route in spite of its dot, while "/list/v1.2"
  // counts as a missing file.
  if (last.find('.') != std::string_view::npos) return std::nullopt;
  return Find("/index.html");
}

const Assets& Assets::Embedded() {
  // A function-local static is built once, even when several threads arrive together. Without a
  // registered table it stays empty and lookups give nullopt.
  static const Assets assets = [] {
    if (embeddedFiles == nullptr) return Assets();
    return Assets(embeddedFiles, embeddedCount);
  }();
  return assets;
}

std::string_view contentTypeFor(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> types{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},
      {".pdf", "application/pdf"},
  }};
  auto dot = path.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  // Runs from the last dot to the end: "/app.min.JS" gives ".JS", which matches ".js" below, and
  // "/a.b/c" gives ".b/c", which matches nothing.
  auto ext = path.substr(dot);
  for (const auto& [e, t] : types) {
    // Equal lengths also keep ext[i] within bounds in the loop below.
    if (e.size() != ext.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < e.size(); ++i) {
      char c = ext[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != e[i]) {
        same = false;
        break;
      }
    }
    if (same) return t;
  }
  return "application/octet-stream";
}

}  // namespace norvane::shell
