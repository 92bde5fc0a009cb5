/*
 * Turns PDF bytes held in memory into text, counts, names or images that tests can compare, using
 * poppler's programs. The PDF helpers write the bytes to a file in a fresh temporary folder, pass
 * its path to run() and parse the output; the folder goes when the helper returns. Problems are
 * recorded as non-fatal gtest failures, so the calling test carries on with whatever value comes
 * back.
 */
#include "pdf_tools.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "core/files.h"
#include "core/strings.h"

extern char** environ;

namespace norvane::pdfexport::pdftest {

namespace fs = std::filesystem;

TempDir::TempDir() {
  // mkdtemp fills in the X characters in place, so it needs a writable buffer. An empty path marks
  // failure and tells the destructor to remove nothing.
  std::string pattern = (fs::temp_directory_path() / "norvane-render-test-XXXXXX").string();
  path = mkdtemp(pattern.data()) ? pattern : "";
  EXPECT_FALSE(path.empty());
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path.empty()) fs::remove_all(path, ec);
}

std::string run(const std::vector<std::string>& argv) {
  int out[2];
  if (pipe(out) != 0) {
    ADD_FAILURE() << "pipe";
    return {};
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::vector<char*> av;
  for (auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, av[0], &fa, nullptr, av.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent has to close its write end before reading, or read() would wait forever for an end
  // of file.
  close(out[1]);
  std::string text;
  if (rc == 0) {
    char buf[65536];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, size_t(n));
  }
  close(out[0]);
  if (rc != 0) {
    ADD_FAILURE() << "cannot run " << argv[0];
    return {};
  }
  // Waiting comes after the output is drained; a child blocked on a full pipe would not exit.
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << argv[0] << " failed";
  return text;
}

namespace {
struct PdfFile {
  // dir must stay declared before path, whose initialiser uses it.
  TempDir dir;
  std::string path;
  explicit PdfFile(const std::string& pdf) : path(dir.path + "/doc.pdf") {
    EXPECT_TRUE(core::writeFileAtomic(path, pdf).has_value());
  }
};
}  // namespace

std::string pdfText(const std::string& pdf, bool layout) {
  PdfFile f(pdf);
  return run({"pdftotext", layout ? "-layout" : "-raw", "-enc", "UTF-8", f.path, "-"});
}

int pdfPages(const std::string& pdf) {
  PdfFile f(pdf);
  std::istringstream in(run({"pdfinfo", f.path}));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Pages:")) return std::stoi(line.substr(6));
  }
  ADD_FAILURE() << "no page count";
  return -1;
}

std::vector<std::string> pdfFonts(const std::string& pdf) {
  PdfFile f(pdf);
  std::istringstream in(run({"pdffonts", f.path}));
  std::string line;
  std::vector<std::string> names;
  int n = 0;
  while (std::getline(in, line)) {
    if (n++ < 2) continue;  // heading and rule
    auto sp = line.find(' ');
    std::string name = line.substr(0, sp);
    // Subset fonts carry a tag such as "ABCDEF+" before the name, which is cut off.
    if (auto plus = name.find('+'); plus != std::string::npos) name = name.substr(plus + 1);
    names.push_back(name);
  }
  return names;
}

std::vector<std::string> pdfImages(const std::string& pdf) {
  PdfFile f(pdf);
  run({"pdftoppm", "-r", "40", f.path, f.dir.path + "/page"});
  std::vector<std::string> files;
  for (auto& e : fs::directory_iterator(f.dir.path)) {
    if (e.path().extension() == ".ppm") files.push_back(e.path().string());
  }
  // Directory order is unspecified; pdftoppm pads its page numbers, so sorting by name gives page
  // order.
  std::sort(files.begin(), files.end());
  std::vector<std::string> out;
  for (auto& p : files) out.push_back(core::readFile(p).value_or(""));
  return out;
}

}  // namespace norvane::pdfexport::pdftest
