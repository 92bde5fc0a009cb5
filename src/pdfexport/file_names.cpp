#include "pdfexport/file_names.h"

#include <map>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "core/strings.h"
#include "core/unicode_case.h"

namespace norvane::pdfexport {

std::string invoiceFileName(const Invoice& inv) {
  std::string raw = inv.UBL.AccountingSupplierParty.LegalEntity.RegistrationName + " " + inv.UBL.ID;
  raw = std::string(core::trimUnicodeSpace(raw));

  // Characters no file system takes become "-", white space runs one space.
  std::string cleaned;
  bool pendingSpace = false;
  for (std::size_t i = 0; i < raw.size();) {
    auto [r, n] = core::decodeRune(raw, i);
    char32_t c = r < 0 ? char32_t(0xFFFD) : static_cast<char32_t>(r);
    std::string_view bytes(raw.data() + i, static_cast<std::size_t>(n));
    i += static_cast<std::size_t>(n);
    if (c < 0x20 || c == '"' || c == '<' || c == '>' || c == ':' || c == '/' || c == '\\' || c == '|' || c == '?' ||
        c == '*') {
      if (pendingSpace && !cleaned.empty()) cleaned += ' ';
      pendingSpace = false;
      cleaned += '-';
      continue;
    }
    if (core::isUnicodeSpace(c)) {
      pendingSpace = true;
      continue;
    }
    if (pendingSpace && !cleaned.empty()) cleaned += ' ';
    pendingSpace = false;
    cleaned += bytes;
  }
  // Spaces and dots at either end make names Windows cannot open.
  std::size_t b = 0, e = cleaned.size();
  while (b < e && (cleaned[b] == ' ' || cleaned[b] == '.')) ++b;
  while (e > b && (cleaned[e - 1] == ' ' || cleaned[e - 1] == '.')) --e;
  cleaned = cleaned.substr(b, e - b);

  if (cleaned.size() > 120) {
    // Cut at a character boundary so the name stays valid UTF-8.
    std::size_t cut = 120;
    while (cut > 0 && (static_cast<unsigned char>(cleaned[cut]) & 0xC0) == 0x80) --cut;
    cleaned = std::string(core::trimUnicodeSpace(std::string_view(cleaned).substr(0, cut)));
  }
  if (cleaned.empty()) cleaned = "factura";
  return cleaned + ".pdf";
}

std::vector<std::string> uniqueNames(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  // Every name handed out, in lower case: a generated "X (2)" must not be
  // one that a later invoice is named literally, nor the other way round.
  std::set<std::string> taken;
  std::map<std::string, int> nextOf;  // per name: the next k to try
  for (auto& name : names) {
    if (taken.insert(core::lowerUTF8(name)).second) {
      out.push_back(name);
      continue;
    }
    auto dot = name.rfind('.');
    std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    std::string ext = dot == std::string::npos ? "" : name.substr(dot);
    int& k = nextOf.try_emplace(core::lowerUTF8(name), 2).first->second;
    for (;; ++k) {
      std::string candidate = fmt::format("{} ({}){}", stem, k, ext);
      if (taken.insert(core::lowerUTF8(candidate)).second) {
        out.push_back(std::move(candidate));
        ++k;
        break;
      }
    }
  }
  return out;
}

std::vector<std::string> uniqueNames(const std::vector<Invoice>& invoices) {
  std::vector<std::string> names;
  names.reserve(invoices.size());
  for (auto& inv : invoices) names.push_back(invoiceFileName(inv));
  return uniqueNames(names);
}

}  // namespace norvane::pdfexport
