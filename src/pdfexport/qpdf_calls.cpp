// Copies pages between PDFs held in memory. merge appends the pages of its inputs to one new
// document; split finds each invoice's first page through the bookmarks, then writes the pages
// between two starts as a document of their own. Both serialise through written and let qpdf's
// exceptions pass to the caller.
#define POINTERHOLDER_TRANSITION 4  // qpdf: use std::shared_ptr, no deprecation warning
#include "pdfexport/qpdf_calls.h"

#include <map>
#include <memory>
#include <optional>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFOutlineDocumentHelper.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

namespace norvane::pdfexport::qpdf_calls {

namespace {

std::string written(QPDF& pdf) {
  QPDFWriter w(pdf);
  w.setOutputMemory();
  w.write();
  // The buffer exists only once write() has run; its bytes are copied into the returned string.
  auto buf = w.getBufferSharedPointer();
  return {reinterpret_cast<const char*>(buf->getBuffer()), buf->getSize()};
}

}  // namespace

std::string merge(const std::vector<std::string>& pdfs) {
  QPDF out;
  out.emptyPDF();
  QPDFPageDocumentHelper dst(out);
  // The sources must live until the output is written.
  std::vector<std::unique_ptr<QPDF>> sources;
  for (std::size_t i = 0; i < pdfs.size(); ++i) {
    auto src = std::make_unique<QPDF>();
    std::string name = "part-" + std::to_string(i + 1) + ".pdf";
    src->processMemoryFile(name.c_str(), pdfs[i].data(), pdfs[i].size());
    // false appends the page at the end, which keeps the input order.
    for (auto& page : QPDFPageDocumentHelper(*src).getAllPages()) dst.addPage(page, false);
    sources.push_back(std::move(src));
  }
  return written(out);
}

std::size_t split(const std::string& pdf, std::size_t count, std::string_view markPrefix,
                  std::vector<std::string>& out) {
  QPDF in;
  in.processMemoryFile("batch.pdf", pdf.data(), pdf.size());
  auto pages = QPDFPageDocumentHelper(in).getAllPages();
  std::map<QPDFObjGen, std::size_t> pageIndex;
  // A bookmark gives its target as a page object, not a number, so this maps object ids back to
  // positions.
  for (std::size_t i = 0; i < pages.size(); ++i) pageIndex[pages[i].getObjectHandle().getObjGen()] = i;

  // Every invoice left a bookmark named after its place on its first page.
  std::vector<std::optional<std::size_t>> starts(count);
  QPDFOutlineDocumentHelper outlines(in);
  for (auto& o : outlines.getTopLevelOutlines()) {
    std::string title = o.getTitle();
    if (title.compare(0, markPrefix.size(), markPrefix) != 0) continue;
    std::size_t idx = std::stoul(title.substr(markPrefix.size()));
    auto page = o.getDestPage();
    if (idx >= count || !page.isDictionary()) continue;
    auto it = pageIndex.find(page.getObjGen());
    if (it != pageIndex.end()) starts[idx] = it->second;
  }
  for (std::size_t i = 0; i < count; ++i) {
    // Starts must begin at page 0 and strictly increase, so that no page is lost and no part is
    // empty. With 7 pages, starts 0, 2, 5 give pages 0-1, 2-4 and 5-6; starts 0, 2, 2 return 3.
    if (!starts[i] || (i > 0 && *starts[i] <= *starts[i - 1]) || (i == 0 && *starts[i] != 0)) return i + 1;
  }

  out.clear();
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t b = *starts[i], e = i + 1 < count ? *starts[i + 1] : pages.size();
    QPDF part;
    part.emptyPDF();
    QPDFPageDocumentHelper dst(part);
    for (std::size_t p = b; p < e; ++p) dst.addPage(pages[p], false);
    out.push_back(written(part));
  }
  return 0;
}

}  // namespace norvane::pdfexport::qpdf_calls
