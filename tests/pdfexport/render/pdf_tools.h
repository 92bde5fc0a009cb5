#pragma once
// Looking into PDFs with poppler's command-line tools.
#include <string>
#include <vector>

namespace norvane::pdfexport::pdftest {

// A folder removed when the object goes.
struct TempDir {
  TempDir();
  ~TempDir();
  std::string path;
};

// pdftotext of the whole document (-layout, or -raw for text in reading
// order); pages are separated by '\f'.
std::string pdfText(const std::string& pdf, bool layout = true);
int pdfPages(const std::string& pdf);
// Names of the fonts the PDF embeds.
std::vector<std::string> pdfFonts(const std::string& pdf);
// Every page drawn at a low resolution, as PPM bytes, one entry per page.
std::vector<std::string> pdfImages(const std::string& pdf);
// Runs argv and returns its standard output; fails the test on a bad status.
std::string run(const std::vector<std::string>& argv);

}  // namespace norvane::pdfexport::pdftest
