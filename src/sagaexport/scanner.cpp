/*
 * Turns a file or folder into a list of parsed invoices without duplicates, sorted by date and
 * supplier. ScanPath sends a folder to ScanFolder and a single file to ScanFile, and both end in
 * scanFiles, which reads each candidate through readXMLFile or readArchive; these pass the bytes
 * through parseOwned. With several cores, ReadAhead does the reading on a thread pool while
 * scanFiles takes the results in turn, so that merging duplicates stays on one thread. A file or
 * entry that cannot be read or parsed becomes a warning message and does not stop the scan.
 */
#include "sagaexport/scanner.h"

#include "core/paths.h"
#include "core/thread_pool.h"

#include <zip.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "core/files.h"
#include "core/strings.h"
#include "sagaexport/text.h"
#include "ubl/reader.h"
#include "ubl/text.h"
#include "ublparty/ublparty.h"

namespace norvane::sagaexport {

namespace fs = std::filesystem;

void to_json(nlohmann::json& j, const ScanWarnings& w) {
  j = nlohmann::json{
      {"skippedFiles", w.SkippedFiles.empty() ? nlohmann::json::array() : nlohmann::json(w.SkippedFiles)},
      {"duplicatesRemoved", w.DuplicatesRemoved},
      {"filesRead", w.FilesRead}};
}

namespace {

bool isWord(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// ext must be given in lower case, since only the end of the name is lowered before the
// comparison.
bool hasSuffixFold(std::string_view name, std::string_view ext) {
  if (name.size() < ext.size()) return false;
  return core::toLowerASCII(name.substr(name.size() - ext.size())) == ext;
}

// The extension from the last "." of the name, lower-cased.
std::string extensionOf(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return core::toLowerASCII(name.substr(dot));
}

std::string baseName(std::string_view path) {
  auto slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Builds the result in one pass, so a replacement is never searched again. from must not be empty:
// find would then hit at the same position for ever.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  for (;;) {
    size_t hit = s.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(s, pos, hit - pos).append(to);
    pos = hit + from.size();
  }
  out.append(s, pos, std::string::npos);
  s.swap(out);
}

// Windows-1252 code points of 0x80-0x9F; the five unassigned bytes map to the
// C1 control of the same value.
constexpr uint16_t kCP1252High[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                      0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

std::string zipErrorText(int code) {
  zip_error_t err;
  zip_error_init_with_code(&err, code);
  // The text belongs to err, so it is copied into a string before zip_error_fini releases it.
  std::string text = zip_error_strerror(&err);
  zip_error_fini(&err);
  return text;
}

}  // namespace

std::string decodeWindows1252(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 8);
  for (unsigned char c : bytes) {
    core::appendRune(out, c < 0x80 ? c : (c < 0xA0 ? kCP1252High[c - 0x80] : c));
  }
  return out;
}

namespace {

void sanitizeInPlace(std::string& bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.erase(0, 3);
  // Decoding from Windows-1252 accepts whatever bytes it is given, so the UTF-8 check has to come
  // first; otherwise each non-ASCII letter of a valid file would turn into two or more wrong
  // characters.
  if (!core::validUTF8(bytes)) bytes = decodeWindows1252(bytes);
}

}  // namespace

std::string sanitizeXML(std::string_view bytes) {
  std::string out(bytes);
  sanitizeInPlace(out);
  return out;
}

// Renames a credit note's elements so that one invoice reader can parse both kinds. It works on
// the text and not on a parsed tree: first the namespace, then the tags, then the quantity
// element.
std::string creditNoteToInvoice(std::string_view bytes) {
  std::string s(bytes);
  replaceAll(s, "xsd:CreditNote-2", "xsd:Invoice-2");
  // Element names starting with CreditNote in start and end tags, with or
  // without a prefix: "<cac:CreditNoteLine" -> "<cac:InvoiceLine".
  static constexpr std::string_view kName = "CreditNote";
  std::string out;
  out.reserve(s.size());
  size_t i = 0, copied = 0;
  while ((i = s.find('<', i)) != std::string::npos) {
    size_t j = i + 1;
    if (j < s.size() && s[j] == '/') ++j;
    size_t k = j;
    while (k < s.size() && isWord(s[k])) ++k;
    size_t nameAt = std::string::npos;
    // In cac:CreditNoteLine the word before the colon is the prefix and the name starts after it;
    // without a prefix the name starts at j. Only the matched word is swapped, so
    // CreditNoteTypeCode becomes InvoiceTypeCode.
    if (k > j && k < s.size() && s[k] == ':' && s.compare(k + 1, kName.size(), kName) == 0)
      nameAt = k + 1;
    else if (s.compare(j, kName.size(), kName) == 0)
      nameAt = j;
    if (nameAt == std::string::npos) {
      ++i;
      continue;
    }
    out.append(s, copied, nameAt - copied).append("Invoice");
    copied = nameAt + kName.size();
    i = copied;
  }
  out.append(s, copied, std::string::npos);
  replaceAll(out, "CreditedQuantity", "InvoicedQuantity");
  return out;
}

namespace {

// Takes the bytes over: every step works in this one buffer, and the
// result of each is valid UTF-8, so the reader parses it in place.
core::Result<ParsedDocument> parseOwned(std::string clean) {
  sanitizeInPlace(clean);
  // Read before the rewrite, which removes this very namespace; the flag later gives the amounts
  // their sign.
  bool credit = clean.find("xsd:CreditNote-2") != std::string::npos;
  if (credit) clean = creditNoteToInvoice(clean);
  auto inv = ubl::readInvoiceUTF8(clean);
  if (!inv) return core::fail(core::Error::wrap("nu este o e-Factură validă", inv.error()));
  // The number is half of InvoiceKey. Without this check, a supplier's unnumbered invoices would
  // share one key and be merged as duplicates.
  if (ubl::trim(inv->ID).empty()) return core::fail("nu este o e-Factură validă: lipsește numărul facturii");
  return ParsedDocument{std::move(*inv), credit};
}

}  // namespace

core::Result<ParsedDocument> parseInvoice(std::string_view bytes) {
  return parseOwned(std::string(bytes));
}

// scanFiles takes two records with the same key for copies of one invoice. The CIF and the number
// are normalised first, so that differences in case or outer spaces do not hide a copy.
std::string InvoiceKey(const ubl::Invoice& inv) {
  const auto& sup = inv.AccountingSupplierParty;
  std::string legal(ubl::trim(sup.LegalEntity.CompanyID.value_or("")));
  auto [cif, regcom] = ublparty::Identifiers(sup.TaxCompanyID(), legal);
  return ublparty::NormalizeCIF(cif) + "|" + trimUpper(inv.ID);
}

Selection selectAll(const std::vector<ParsedInvoice>& invoices) {
  Selection out;
  out.reserve(invoices.size());
  // The selection only points into invoices, which must outlive it and must not grow or be
  // reordered while it is used.
  for (const auto& p : invoices) out.push_back(&p);
  return out;
}

bool isCandidate(std::string_view fileName) {
  auto ext = extensionOf(fileName);
  return ext == ".xml" || ext == ".zip";
}

// F_123_x.zip gives 123. The underscore after the digits is required, so F_123.zip gives an empty
// string, as does F__x.zip.
std::string spvIndexOf(std::string_view label) {
  if (label.size() < 3 || label[0] != 'F' || label[1] != '_') return {};
  size_t i = 2;
  while (i < label.size() && label[i] >= '0' && label[i] <= '9') ++i;
  if (i == 2 || i >= label.size() || label[i] != '_') return {};
  return std::string(label.substr(2, i - 2));
}

std::string downloadIndexOf(std::string_view name) {
  // 123.xml gives 123. The minimum of five characters asks for at least one digit, so .xml alone
  // gives an empty string.
  if (name.size() < 5 || name.substr(name.size() - 4) != ".xml") return {};
  auto digits = name.substr(0, name.size() - 4);
  for (char c : digits)
    if (c < '0' || c > '9') return {};
  return std::string(digits);
}

// Returns either one invoice or one skip message, never both. DownloadIndex is not set here;
// scanFiles may take it over from an archive's copy of the same invoice.
FileResult readXMLFile(const std::string& path, const std::string& label, const ReadLimits& limits) {
  FileResult r;
  auto bytes = core::readRegularFile(core::pathFromUtf8(path), limits.entry);
  if (!bytes) {
    r.skipped.push_back(fmt::format("{}: {}", label, bytes.error().text()));
    return r;
  }
  auto doc = parseOwned(std::move(*bytes));
  if (!doc) {
    r.skipped.push_back(fmt::format("{}: {}", label, doc.error().text()));
    return r;
  }
  ParsedInvoice p;
  p.Key = InvoiceKey(doc->invoice);
  p.Invoice = std::make_shared<const ubl::Invoice>(std::move(doc->invoice));
  p.CreditNote = doc->creditNote;
  p.SourceFile = label;
  p.SPVIndex = spvIndexOf(label);
  r.invoices.push_back(std::move(p));
  return r;
}

// Returns the invoices of the entries it could parse together with messages for those it could
// not, so one bad entry does not cost the others. Folders, signatures and entries that are not XML
// are passed over without a message.
FileResult readArchive(const std::string& path, const std::string& label, const ReadLimits& limits) {
  FileResult r;
  {
    // zip_open on a FIFO or a device would wait or read without end.
    std::error_code ec;
    if (!fs::is_regular_file(core::pathFromUtf8(path), ec)) {
      r.skipped.push_back(fmt::format("{}: nu este un fișier obișnuit", label));
      return r;
    }
  }
  // What the archive may still unpack. Each entry is held to this as well as to its own limit,
  // which bounds how far a small archive can expand.
  std::size_t budget = limits.archive;
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (!za) {
    r.skipped.push_back(fmt::format("{}: {}", label, zipErrorText(code)));
    return r;
  }
  std::string spv = spvIndexOf(label);
  zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* rawName = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
    if (!rawName) continue;
    std::string full = rawName;
    if (!full.empty() && (full.back() == '/' || full.back() == '\\')) continue;  // a folder
    std::string name = baseName(full);
    if (!hasSuffixFold(name, ".xml")) continue;
    if (core::toLowerASCII(name).starts_with("semnatura_")) continue;
    std::string entryLabel = fmt::format("{} > {}", label, name);

    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) != 0) {
      r.skipped.push_back(fmt::format("{}: {}", entryLabel, zip_strerror(za)));
      continue;
    }
    if ((st.valid & ZIP_STAT_SIZE) && st.size > limits.entry) {
      r.skipped.push_back(fmt::format("{}: fișierul depășește {} MiB necomprimat", entryLabel, limits.entry >> 20));
      continue;
    }
    if (budget == 0 || ((st.valid & ZIP_STAT_SIZE) && st.size > budget)) {
      r.skipped.push_back(fmt::format("{}: arhiva depășește {} MiB necomprimat; celelalte intrări nu au fost citite",
                                      label, limits.archive >> 20));
      break;
    }
    const std::size_t cap = std::min(limits.entry, budget);
    zip_file_t* zf = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    if (!zf) {
      r.skipped.push_back(fmt::format("{}: {}", entryLabel, zip_strerror(za)));
      continue;
    }
    // The stated size may lie: read at most the limit, whatever it says, in
    // chunks straight into the buffer (room for the stated size and the
    // final empty read).
    constexpr size_t kChunk = 65536;
    std::string data;
    data.reserve(std::min<size_t>((st.valid & ZIP_STAT_SIZE) ? st.size : 0, cap) + kChunk);
    bool failed = false, tooBig = false;
    for (;;) {
      size_t have = data.size();
      zip_int64_t got = 0;
      // Grows the string without zeroing the new room, then cuts it to what was read. zip_fread
      // returns -1 on error, which must not shorten the data, hence the maximum with 0.
      data.resize_and_overwrite(have + kChunk, [&](char* p, size_t) {
        got = zip_fread(zf, p + have, kChunk);
        return have + static_cast<size_t>(std::max<zip_int64_t>(got, 0));
      });
      if (got < 0) {
        r.skipped.push_back(fmt::format("{}: {}", entryLabel, zip_file_strerror(zf)));
        failed = true;
        break;
      }
      if (got == 0) break;
      if (data.size() > cap) {
        tooBig = true;
        break;
      }
    }
    zip_fclose(zf);
    // What was unpacked counts even when the entry failed or was too large; the minimum keeps the
    // unsigned budget from wrapping below 0.
    budget -= std::min(budget, data.size());
    if (tooBig) {
      // With an entry limit of 10 MiB and 4 MiB of budget left, cap is 4 MiB, and passing it means
      // the archive's budget is used up, so the loop ends. When cap is the entry limit, only this
      // entry was too large and the next one is tried.
      if (cap < limits.entry) {
        r.skipped.push_back(fmt::format("{}: arhiva depășește {} MiB necomprimat; celelalte intrări nu au fost citite",
                                        label, limits.archive >> 20));
        break;
      }
      r.skipped.push_back(fmt::format("{}: fișierul depășește {} MiB necomprimat", entryLabel, limits.entry >> 20));
      continue;
    }
    if (failed) continue;
    auto doc = parseOwned(std::move(data));
    if (!doc) {
      r.skipped.push_back(fmt::format("{}: {}", entryLabel, doc.error().text()));
      continue;
    }
    ParsedInvoice p;
    p.Key = InvoiceKey(doc->invoice);
    p.Invoice = std::make_shared<const ubl::Invoice>(std::move(doc->invoice));
    p.CreditNote = doc->creditNote;
    p.SourceFile = entryLabel;
    p.SPVIndex = spv;
    p.DownloadIndex = downloadIndexOf(name);
    p.fromArchive = true;
    r.invoices.push_back(std::move(p));
  }
  zip_discard(za);
  return r;
}

namespace {

// Reads candidates on the pool's workers, a bounded distance ahead of the
// consumer, which takes the results strictly in candidate order.
class ReadAhead {
 public:
  using Read = std::function<FileResult(const Candidate&)>;
  // window_ limits how far the workers may run ahead: four workers give 32 candidates, and two
  // give 16, the minimum. cands is kept by reference and must outlive this object.
  ReadAhead(const std::vector<Candidate>& cands, unsigned workers, Read read)
      : cands_(cands),
        read_(std::move(read)),
        slots_(cands.size()),
        window_(std::max<size_t>(16, workers * 8)),
        pool_(workers) {
    for (unsigned i = 0; i < pool_.size(); ++i) group_.async([this] { work(); });
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  ~ReadAhead() {
    {
      // stop_ is set under the lock so that a worker between its test and its sleep cannot miss
      // the wake-up. Candidates not yet claimed are dropped; those being read are finished first.
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    space_.notify_all();
    group_.wait();
  }

  // The result of candidate i; called with i = 0, 1, 2, ... in turn.
  FileResult take(size_t i) {
    std::unique_lock lk(mu_);
    // taken_ equals i here, so candidate i lies inside the window and some worker can claim it.
    // Asking for a much later one out of turn could wait for ever.
    ready_.wait(lk, [&] { return slots_[i].done; });
    Slot slot = std::move(slots_[i]);
    slots_[i] = Slot{};
    taken_ = i + 1;
    lk.unlock();
    space_.notify_all();
    // A worker's exception surfaces here, on the consumer's thread and at the candidate's own
    // turn, as it would in a sequential read.
    if (slot.failure) std::rethrow_exception(slot.failure);
    return std::move(slot.result);
  }

 private:
  struct Slot {
    FileResult result;
    std::exception_ptr failure;
    bool done = false;
  };

  void work() {
    for (;;) {
      size_t i;
      {
        std::unique_lock lk(mu_);
        // A worker sleeps while it is a full window ahead of the consumer. With a window of 32 and
        // nothing taken yet, candidates 0 to 31 can be claimed and 32 waits for the first take.
        space_.wait(lk, [&] { return stop_ || next_ >= cands_.size() || next_ < taken_ + window_; });
        if (stop_ || next_ >= cands_.size()) return;
        i = next_++;
      }
      Slot slot;
      try {
        slot.result = read_(cands_[i]);
      } catch (...) {
        slot.failure = std::current_exception();
      }
      slot.done = true;
      {
        std::lock_guard lk(mu_);
        slots_[i] = std::move(slot);
      }
      ready_.notify_all();
    }
  }

  const std::vector<Candidate>& cands_;
  const Read read_;
  std::vector<Slot> slots_;
  const size_t window_;
  std::mutex mu_;
  std::condition_variable ready_, space_;
  size_t next_ = 0, taken_ = 0;
  bool stop_ = false;
  // Last, so the workers stop before anything they use is destroyed.
  core::ThreadPool pool_;
  core::TaskGroup group_{pool_};
};

}  // namespace

// Runs on ReadAhead's workers as well as on the calling thread, so prepare_ must cope with being
// called for several invoices at once. It sees an invoice after its key is set and before
// duplicates are merged.
FileResult Scanner::read(const Candidate& c) const {
  FileResult r = extensionOf(c.label) == ".zip" ? readArchive(c.path, c.label) : readXMLFile(c.path, c.label);
  if (prepare_)
    for (auto& p : r.invoices) prepare_(p);
  return r;
}

ScanOutput Scanner::scanFiles(const std::vector<Candidate>& cands) const {
  ScanOutput out;
  const int total = static_cast<int>(cands.size());

  // Reading and parsing use every core; results are taken in candidate
  // order, so the outcome is that of a sequential scan.
  unsigned workers = std::min(4u, std::thread::hardware_concurrency());
  if (cands.size() < 2) workers = 0;
  std::optional<ReadAhead> ahead;
  if (workers > 1) {
    try {
      ahead.emplace(cands, workers, [this](const Candidate& c) { return read(c); });
    } catch (const std::system_error&) {
      ahead.reset();
    }
  }

  // Each file's invoices stay where they were read; the kept ones are moved
  // once, in their final order, into a result of the right size.
  std::vector<std::vector<ParsedInvoice>> batches;
  // Points into the vectors inside batches. The pointers survive the growth of batches, because
  // moving a vector leaves its elements where they are.
  std::vector<ParsedInvoice*> kept;                  // first-seen order
  std::unordered_map<std::string, size_t> position;  // key -> index in kept
  for (int i = 0; i < total; ++i) {
    // Called on the scanning thread with the number of files done so far; the call after the loop
    // reports the end, and for an empty scan it is the only one.
    if (progress_) progress_(i, total);
    FileResult r = ahead ? ahead->take(static_cast<size_t>(i)) : read(cands[static_cast<size_t>(i)]);
    ++out.warnings.FilesRead;
    for (auto& msg : r.skipped)
      if (out.warnings.SkippedFiles.size() < kMaxSkipMessages) out.warnings.SkippedFiles.push_back(std::move(msg));
    if (r.invoices.empty()) continue;
    batches.push_back(std::move(r.invoices));
    for (auto& inv : batches.back()) {
      auto it = position.find(inv.Key);
      if (it == position.end()) {
        position.emplace(inv.Key, kept.size());
        kept.push_back(&inv);
        continue;
      }
      ParsedInvoice& first = *kept[it->second];
      ++first.Duplicates;
      ++out.warnings.DuplicatesRemoved;
      // A loose file is preferred to an archive entry and takes over its place in kept, so the
      // first-seen order stays. The count and a missing download index are carried over first, as
      // the assignment overwrites the whole record.
      if (first.fromArchive && !inv.fromArchive) {
        inv.Duplicates = first.Duplicates;
        if (inv.DownloadIndex.empty()) inv.DownloadIndex = first.DownloadIndex;
        first = std::move(inv);
      } else if (first.DownloadIndex.empty()) {
        first.DownloadIndex = inv.DownloadIndex;
      }
    }
  }
  ahead.reset();
  if (progress_) progress_(total, total);

  // Sorted through an index: the records are large and a stable sort moves
  // each of them many times.
  std::vector<size_t> order(kept.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Equal dates and names keep the first-seen order. Only these two fields are read, so a prepare_
  // step that empties the document must leave them in place.
  std::stable_sort(order.begin(), order.end(), [&](size_t ia, size_t ib) {
    const auto& a = *kept[ia]->Invoice;
    const auto& b = *kept[ib]->Invoice;
    if (a.IssueDate != b.IssueDate) return a.IssueDate < b.IssueDate;
    return a.AccountingSupplierParty.LegalEntity.RegistrationName <
           b.AccountingSupplierParty.LegalEntity.RegistrationName;
  });
  out.invoices.reserve(order.size());
  for (size_t i : order) out.invoices.push_back(std::move(*kept[i]));
  return out;
}

core::Result<ScanOutput> Scanner::ScanPath(const std::string& path) const {
  std::error_code ec;
  auto st = fs::status(core::pathFromUtf8(path), ec);
  if (ec) return core::fail(core::Error::wrap("calea nu poate fi accesată", core::Error(ec.message())));
  if (!fs::exists(st))
    return core::fail(core::Error::wrap("calea nu poate fi accesată",
                                        core::Error(fmt::format("stat {}: no such file or directory", path))));
  if (fs::is_directory(st)) return ScanFolder(path);
  return ScanFile(path);
}

// Walks the tree with a list of pending folders instead of recursion. Only a root that cannot be
// opened fails the call; a failing subfolder becomes a message, or nothing at all when access is
// denied.
core::Result<std::vector<Candidate>> collectCandidates(const std::string& folder, std::vector<std::string>& skipped) {
  std::vector<Candidate> cands;
  fs::path root = core::pathFromUtf8(folder);
  auto labelOf = [&](const fs::path& p) {
    fs::path rel = p.lexically_relative(root);
    return core::genericPathToUtf8(rel.empty() ? p.filename() : rel);
  };
  std::vector<fs::path> pending{root};
  while (!pending.empty()) {
    fs::path dir = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    auto folderFailed = [&](const std::error_code& e) {
      if (e == std::errc::permission_denied) return;
      skipped.push_back(fmt::format("{}: {}", labelOf(dir), e.message()));
    };
    if (ec) {
      if (dir == root)
        return core::fail(core::Error::wrap("read folder", core::Error(fmt::format("{}: {}", folder, ec.message()))));
      folderFailed(ec);
      continue;
    }
    for (auto end = fs::directory_iterator(); it != end; it.increment(ec)) {
      if (ec) break;
      std::error_code fec;
      const auto& entry = *it;
      // Tested first because is_directory follows links: a link to a parent folder would otherwise
      // send the walk round in circles.
      if (entry.is_symlink(fec)) {
        // Links are followed to files only, never into folders.
        if (isCandidate(core::pathToUtf8(entry.path().filename())) && fs::is_regular_file(entry.path(), fec))
          cands.push_back({core::pathToUtf8(entry.path()), labelOf(entry.path())});
        continue;
      }
      if (entry.is_directory(fec)) {
        pending.push_back(entry.path());
        continue;
      }
      // FIFOs, sockets and devices are never read.
      if (!entry.is_regular_file(fec)) continue;
      if (!isCandidate(core::pathToUtf8(entry.path().filename()))) continue;
      cands.push_back({core::pathToUtf8(entry.path()), labelOf(entry.path())});
    }
    if (ec) folderFailed(ec);
  }
  // The order of a directory listing is unspecified. Sorting by label makes the scan repeatable,
  // including which copy of an invoice counts as the first.
  std::sort(cands.begin(), cands.end(), [](const Candidate& a, const Candidate& b) { return a.label < b.label; });
  return cands;
}

core::Result<ScanOutput> Scanner::ScanFolder(const std::string& folder) const {
  std::vector<std::string> walkSkips;
  auto cands = collectCandidates(folder, walkSkips);
  if (!cands) return core::fail(cands.error());
  ScanOutput out = scanFiles(*cands);
  if (!walkSkips.empty()) {
    // Folders first: the walk came before the reading.
    walkSkips.insert(walkSkips.end(), std::make_move_iterator(out.warnings.SkippedFiles.begin()),
                     std::make_move_iterator(out.warnings.SkippedFiles.end()));
    // scanFiles has already held its own messages to this limit; the joined list is cut again, and
    // the messages from reading, which stand last, are lost first.
    if (walkSkips.size() > kMaxSkipMessages) walkSkips.resize(kMaxSkipMessages);
    out.warnings.SkippedFiles = std::move(walkSkips);
  }
  return out;
}

core::Result<ScanOutput> Scanner::ScanFile(const std::string& file) const {
  std::error_code ec;
  auto st = fs::status(core::pathFromUtf8(file), ec);
  if (ec || !fs::exists(st))
    return core::fail(core::Error::wrap(
        "read file", core::Error(fmt::format("stat {}: {}", file, ec ? ec.message() : "no such file or directory"))));
  if (fs::is_directory(st)) return core::failf("{} este un folder", file);
  std::string name = core::pathToUtf8(core::pathFromUtf8(file).filename());
  // A folder walk passes over other files in silence, but a file named directly gets an error that
  // says why it is refused.
  if (!isCandidate(name)) return core::failf("{} nu este un fișier XML sau ZIP", name);
  // A FIFO would wait for a writer for ever, a device such as /dev/zero
  // reads without end.
  if (!fs::is_regular_file(st)) return core::failf("{} nu este un fișier obișnuit", file);
  return scanFiles({{file, name}});
}

}  // namespace norvane::sagaexport
