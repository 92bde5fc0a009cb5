#pragma once
// Reading e-Factura invoices from a folder, a single XML file or an SPV ZIP
// archive: parsed, keyed, de-duplicated and sorted.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "ubl/invoice.h"

namespace norvane::sagaexport {

// The output a one-pass conversion renders from an invoice as it is read
// (see convert_all.h).
struct Rendered;

struct ParsedInvoice {
  // Shared and never changed once read: records are moved and copied freely.
  std::shared_ptr<const ubl::Invoice> Invoice;
  std::string Key;
  std::string SourceFile;
  std::string SPVIndex;
  std::string DownloadIndex;
  int Duplicates = 0;
  bool CreditNote = false;
  bool fromArchive = false;
  // Set by a scan's `Prepare` step, which then keeps of `Invoice` only what
  // orders the scan.
  std::shared_ptr<const Rendered> rendered;
};

// Invoices picked out of a scan, in its order; the scan keeps them.
using Selection = std::vector<const ParsedInvoice*>;
Selection selectAll(const std::vector<ParsedInvoice>& invoices);

struct ScanWarnings {
  std::vector<std::string> SkippedFiles;
  int DuplicatesRemoved = 0;
  int FilesRead = 0;
};
void to_json(nlohmann::json& j, const ScanWarnings& w);

struct Candidate {
  std::string path;
  std::string label;
};

struct ScanOutput {
  std::vector<ParsedInvoice> invoices;
  ScanWarnings warnings;
};

// At most this many skip messages are reported per scan.
inline constexpr std::size_t kMaxSkipMessages = 50;
// An XML file or archive entry larger than this (uncompressed) is skipped,
// not read.
inline constexpr std::size_t kMaxEntrySize = 64u << 20;
// At most this many bytes are decompressed from one archive: entries may
// share one compressed stream, so per-entry limits alone do not bound it.
inline constexpr std::size_t kMaxArchiveTotal = 512u << 20;

struct ReadLimits {
  std::size_t entry = kMaxEntrySize;
  std::size_t archive = kMaxArchiveTotal;
};

// What one candidate yields before de-duplication.
struct FileResult {
  std::vector<ParsedInvoice> invoices;
  std::vector<std::string> skipped;
};

class Scanner {
 public:
  using Progress = std::function<void(int done, int total)>;
  // Runs on the reading threads for every invoice read, before the scan
  // keeps it; what it leaves of the record is what the scan returns.
  using Prepare = std::function<void(ParsedInvoice&)>;
  explicit Scanner(Progress progress = {}, Prepare prepare = {})
      : progress_(std::move(progress)), prepare_(std::move(prepare)) {}

  core::Result<ScanOutput> ScanPath(const std::string& path) const;
  core::Result<ScanOutput> ScanFolder(const std::string& folder) const;
  core::Result<ScanOutput> ScanFile(const std::string& file) const;
  // Never fails; every unusable file becomes a skip message.
  ScanOutput scanFiles(const std::vector<Candidate>& candidates) const;

 private:
  FileResult read(const Candidate& c) const;

  Progress progress_;
  Prepare prepare_;
};

FileResult readXMLFile(const std::string& path, const std::string& label, const ReadLimits& limits = {});
FileResult readArchive(const std::string& path, const std::string& label, const ReadLimits& limits = {});

// The candidates under a folder, sorted by label. A folder that cannot be
// listed for want of permission is passed over silently; any other failure
// below the root becomes a skip message and the walk goes on.
core::Result<std::vector<Candidate>> collectCandidates(const std::string& folder, std::vector<std::string>& skipped);

struct ParsedDocument {
  ubl::Invoice invoice;
  bool creditNote = false;
};
core::Result<ParsedDocument> parseInvoice(std::string_view bytes);
std::string sanitizeXML(std::string_view bytes);
std::string creditNoteToInvoice(std::string_view bytes);
std::string InvoiceKey(const ubl::Invoice& inv);
bool isCandidate(std::string_view fileName);
// Windows-1252 bytes as UTF-8.
std::string decodeWindows1252(std::string_view bytes);
// The digits of a label starting with "F_<digits>_", else empty.
std::string spvIndexOf(std::string_view label);
// The digits of an entry name "<digits>.xml", else empty.
std::string downloadIndexOf(std::string_view entryName);

}  // namespace norvane::sagaexport
