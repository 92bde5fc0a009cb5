// The floor of a SAGA conversion: only reading and parsing the same files,
// with pugixml and libzip, on two threads. Prints the documents parsed.
// With OUT and SIZE, it then also writes SIZE bytes to the new file OUT and
// syncs it, as a conversion must write its output.
#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <pugixml.hpp>

namespace fs = std::filesystem;

namespace {

// Returns an empty string when the file can't be opened; parsing that fails, so such a file adds
// nothing to the count.
std::string readAll(const fs::path& p) {
  std::string out;
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// Parses inside the caller's buffer, which pugixml overwrites as it goes, so `bytes` must be
// writable and no longer holds the original text afterwards. The tree points into that buffer and
// is dropped on return; only success is reported.
bool parse(std::string& bytes) {
  pugi::xml_document doc;
  return doc.load_buffer_inplace(bytes.data(), bytes.size(), pugi::parse_default, pugi::encoding_utf8);
}

// Only `s` is lowered, so `ext` must be given in lower case: "A.XML" matches ".xml", comparing
// from offset 5 - 4 = 1.
bool endsWithFold(const std::string& s, std::string_view ext) {
  if (s.size() < ext.size()) return false;
  for (size_t i = 0; i < ext.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[s.size() - ext.size() + i])) != ext[i]) return false;
  return true;
}

// Gives the number of documents parsed: 0 or 1 for a plain XML file, one per good entry for an
// archive. Anything not named .xml is opened as a zip, as main passes no other kind.
int readFile(const fs::path& p) {
  std::string name = p.filename().string();
  if (endsWithFold(name, ".xml")) {
    std::string bytes = readAll(p);
    return parse(bytes) ? 1 : 0;
  }
  int err = 0, n = 0;
  zip_t* za = zip_open(p.c_str(), ZIP_RDONLY, &err);
  if (!za) return 0;
  zip_int64_t entries = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < entries; ++i) {
    const char* raw = zip_get_name(za, static_cast<zip_uint64_t>(i), 0);
    if (!raw) continue;
    std::string entry = raw;
    if (!endsWithFold(entry, ".xml") || entry.find("semnatura_") != std::string::npos) continue;
    zip_stat_t st;
    if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) != 0) continue;
    zip_file_t* zf = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    if (!zf) continue;
    std::string bytes(st.size, '\0');
    zip_int64_t got = zip_fread(zf, bytes.data(), st.size);
    zip_fclose(zf);
    // A failed read gives -1 and a short one less than the entry's size, so neither is parsed or
    // counted.
    if (got == static_cast<zip_int64_t>(st.size) && parse(bytes)) ++n;
  }
  zip_discard(za);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4) {
    std::fprintf(stderr, "usage: sagaexport_floor FOLDER [OUT SIZE]\n");
    return 2;
  }
  std::vector<fs::path> files;
  for (auto& e : fs::recursive_directory_iterator(argv[1])) {
    if (!e.is_regular_file()) continue;
    std::string name = e.path().filename().string();
    if (endsWithFold(name, ".xml") || endsWithFold(name, ".zip")) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  std::atomic<size_t> next{0};
  std::atomic<int> parsed{0};
  auto work = [&] {
    // The atomic increment hands each index to one thread only; each stops at its first index past
    // the end.
    for (size_t i; (i = next++) < files.size();) parsed += readFile(files[i]);
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  std::printf("%d\n", parsed.load());
  if (argc == 4) {
    std::string bytes(std::stoull(argv[3]), 'x');
    int fd = ::open(argv[2], O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return 1;
    // A write may take fewer bytes than asked, so the loop goes on from where it stopped.
    for (size_t off = 0; off < bytes.size();) {
      ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
      if (n <= 0) return 1;
      off += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) return 1;
  }
  return 0;
}
