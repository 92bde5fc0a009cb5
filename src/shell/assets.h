#pragma once
// The built UI: files by their path below the page's root ("/index.html",
// "/assets/index-1a2b.js"), each with its content type.
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace norvane::shell {

struct EmbeddedFile {
  const char* path;  // "/index.html"
  const unsigned char* data;
  unsigned long size;
};

struct Asset {
  std::string_view path;
  std::string_view data;
  std::string_view contentType;
};

class Assets {
 public:
  Assets() = default;
  // Over a table that lives for the whole run (the generated one).
  Assets(const EmbeddedFile* files, std::size_t count);

  void Add(std::string path, std::string_view data);  // data must outlive this

  // The file at `path` ("/" and "" mean "/index.html"; a query or fragment
  // is ignored). nullopt when there is none.
  std::optional<Asset> Find(std::string_view path) const;
  // What a single-page application answers for `path`: the file when there
  // is one, else the page itself for a route ("/efactura"); nullopt for a
  // missing file with an extension ("/assets/gone.js").
  std::optional<Asset> Resolve(std::string_view path) const;

  std::size_t Size() const { return files_.size(); }

  // The UI linked into this executable.
  static const Assets& Embedded();
  // Called by the generated table's start-up code; the result only lets it
  // run as a static initialiser.
  static bool RegisterEmbedded(const EmbeddedFile* files, unsigned long count);

 private:
  std::map<std::string, std::string_view, std::less<>> files_;
};

std::string_view contentTypeFor(std::string_view path);

}  // namespace norvane::shell
