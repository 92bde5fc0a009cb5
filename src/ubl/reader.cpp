/*
 * Turns invoice XML into an Invoice record: pugixml builds a tree, the root element is checked,
 * and then fields are looked up by namespace and local name among their parent's children. Names
 * maps prefixes to URIs, and Reader caches the resolved children of a few parents while its read
 * functions fill the record. A malformed number, date or boolean is thrown as a ReadFailure, gains
 * the name of its section on the way up and is returned as an error value. Names and Reader hold
 * views and handles into the pugixml document, which must outlive them; the finished record owns
 * its texts.
 */
#include "ubl/reader.h"

#include <array>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <pugixml.hpp>

#include "core/strings.h"

namespace norvane::ubl {

namespace {

// The prefix "xml" is bound to this URI without any declaration, so the lookups answer it before
// they search for one.
constexpr std::string_view kXMLNS = "http://www.w3.org/XML/1998/namespace";

// Raised inside the reader only; readInvoice turns it into an error value.
struct ReadFailure {
  // Grows from the inside out: first the element that failed, then the section around it.
  core::Error error;
};

// Throwing lets the read functions return plain values instead of checking a result after each
// field.
[[noreturn]] void failAt(std::string_view where, const core::Error& cause) {
  throw ReadFailure{core::Error::wrap(where, cause)};
}

std::string_view localName(const pugi::xml_node& n) {
  std::string_view name = n.name();
  size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

bool isDeclaration(std::string_view attr) {
  // The colon is part of the test, so an ordinary attribute such as "xmlnsfoo" is not taken for a
  // declaration.
  return attr == "xmlns" || attr.starts_with("xmlns:");
}

// The namespace URI of an element, from the xmlns declarations in scope.
std::string_view namespaceOf(const pugi::xml_node& n) {
  std::string_view name = n.name();
  size_t colon = name.find(':');
  std::string_view prefix = colon == std::string_view::npos ? std::string_view() : name.substr(0, colon);
  if (prefix == "xml") return kXMLNS;
  // The walk goes from the element itself outwards, so the nearest declaration wins. It ends at
  // the document node above the root, which is not an element.
  for (pugi::xml_node cur = n; cur && cur.type() == pugi::node_element; cur = cur.parent()) {
    for (pugi::xml_attribute a = cur.first_attribute(); a; a = a.next_attribute()) {
      std::string_view an = a.name();
      // The 6 is the length of "xmlns:". For the prefix "cbc" the attribute name must have 9
      // characters and end in "cbc"; an element without a prefix looks for the bare "xmlns".
      if (prefix.empty() ? an == "xmlns"
                         : (an.size() == prefix.size() + 6 && an.starts_with("xmlns:") && an.substr(6) == prefix)) {
        // An empty value is returned as it is: it takes the element out of an outer default
        // namespace, so the walk must not go on past it.
        return a.value();
      }
    }
  }
  // An undeclared prefix gives the same empty URI as no namespace; it then fails to match the UBL
  // names rather than raising an error.
  return {};
}

// Element names of one document matched by namespace and local name.
// Invoices nearly always declare every namespace on the root element; then
// a prefix means the same everywhere and is looked up once in a small table
// instead of walking up the tree for every element.
class Names {
 public:
  explicit Names(const pugi::xml_node& root) {
    for (pugi::xml_attribute a = root.first_attribute(); a; a = a.next_attribute()) {
      std::string_view an = a.name();
      std::string_view prefix;
      if (an == "xmlns") {
        // The default namespace is stored under the empty prefix, so uriOf finds it for unprefixed
        // names with the same comparison.
        prefix = {};
      } else if (an.size() > 6 && an.starts_with("xmlns:")) {
        prefix = an.substr(6);
      } else {
        continue;
      }
      // The first of two equal declarations is kept, which agrees with namespaceOf, whose walk
      // also stops at the first match.
      bool seen = false;
      for (const auto& b : bindings_) seen = seen || b.prefix == prefix;
      if (!seen) bindings_.push_back({prefix, a.value()});
    }
  }

  // The namespace URI of element `n` named `name`, whose prefix ends at
  // `colon` (npos: none). `scoped`: declarations below the root may apply.
  std::string_view uriOf(const pugi::xml_node& n, std::string_view name, size_t colon, bool scoped) const {
    // The table knows the root's declarations only. A closer one may rebind a prefix, so such
    // elements need the walk up the tree.
    if (scoped) return namespaceOf(n);
    std::string_view prefix = colon == std::string_view::npos ? std::string_view() : name.substr(0, colon);
    if (prefix == "xml") return kXMLNS;
    for (const auto& b : bindings_)
      if (b.prefix == prefix) return b.uri;
    return {};
  }

  bool is(const pugi::xml_node& n, std::string_view ns, std::string_view local) const {
    if (n.type() != pugi::node_element) return false;
    std::string_view name = n.name();
    size_t colon = name.find(':');
    std::string_view nameLocal = colon == std::string_view::npos ? name : name.substr(colon + 1);
    // The local name is compared first, so the search for declarations runs only for elements that
    // could still match.
    return nameLocal == local && uriOf(n, name, colon, declaresBelowRoot(n)) == ns;
  }

  // Whether `n` or an ancestor below the root declares a namespace.
  static bool declaresBelowRoot(pugi::xml_node n) {
    // The loop stops before the root, whose parent is the document node and not an element: the
    // root's declarations are already in the table and need no walk.
    for (; n && n.type() == pugi::node_element && n.parent().type() == pugi::node_element; n = n.parent())
      if (declares(n)) return true;
    return false;
  }

  static bool declares(const pugi::xml_node& n) {
    for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute())
      if (isDeclaration(a.name())) return true;
    return false;
  }

 private:
  struct Binding {
    std::string_view prefix;
    std::string_view uri;
  };
  std::vector<Binding> bindings_;
};

// An element child with its name resolved.
struct Child {
  // The handle and both views refer to the document's own memory, so copying a Child copies no
  // text.
  pugi::xml_node node;
  std::string_view local;
  std::string_view uri;
};

// All character data of an element (text and CDATA sections together).
std::string textOf(const pugi::xml_node& n) {
  std::string s;
  // Only direct children count; text inside nested elements is left out. A comment in the middle
  // does not end the text: "12", a comment and "34" read as "1234".
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) s += c.value();
  }
  return s;
}

std::string where(std::string_view local) {
  // Errors name the element with the usual prefix, even when the document binds a different one to
  // the namespace.
  return fmt::format("cbc:{}", local);
}

Decimal decimalOf(const pugi::xml_node& n, std::string_view local) {
  // An element that is present but empty fails here, since a decimal needs at least one digit.
  // Only a missing element gets a default, and the callers see to that before they call.
  auto d = Decimal::parse(textOf(n));
  if (!d) failAt(where(local), d.error());
  return *d;
}

Amount amountOf(const pugi::xml_node& n, std::string_view local) {
  // pugixml gives an empty string for a missing attribute, which leaves the currency empty instead
  // of failing.
  return Amount{decimalOf(n, local), n.attribute("currencyID").value()};
}

bool isXMLSpace(char c) {
  // Exactly the four characters XML counts as white space; std::isspace would accept more and
  // depends on the locale.
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Trims both ends and leaves inner white space alone. The result is a view into the argument,
// whose text must stay alive as long as the view is used.
std::string_view collapse(std::string_view s) {
  while (!s.empty() && isXMLSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isXMLSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool leapYear(int y) {
  // 2024 and 2000 are leap years; 1900 is not, being divisible by 100 but not by 400.
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// xs:date: yyyy-mm-dd with an optional time zone ("Z", "+02:00"), which a
// calendar date does not need and is dropped.
std::optional<Date> parseDate(std::string_view text) {
  std::string_view s = collapse(text);
  // Gives -1 when the range runs past the end or holds anything but digits. The range checks on
  // year, month, day and zone then refuse it, so a sign inside a field cannot slip through.
  auto digits = [&](size_t pos, size_t len) -> int {
    if (pos + len > s.size()) return -1;
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return -1;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  // The length is tested first because it makes the indexes 4 and 7 valid. Fixed positions admit
  // only years of four digits, without a leading minus.
  if (s.size() < 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  int y = digits(0, 4), m = digits(5, 2), d = digits(8, 2);
  if (y < 1 || m < 1 || m > 12 || d < 1) return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is known to be 1 to 12 by now, so the index stays inside the table. February allows
  // 29 days in 2024 and 28 in 2023.
  int maxDay = kDays[m - 1] + (m == 2 && leapYear(y) ? 1 : 0);
  if (d > maxDay) return std::nullopt;
  // In "2024-03-01+02:00" the zone is "+02:00"; its hours start at position 11 of the whole text
  // and its minutes at 14. The zone is checked for form, but the date is not shifted by it.
  std::string_view zone = s.substr(10);
  if (!zone.empty() && zone != "Z") {
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return std::nullopt;
    int hh = digits(11, 2), mm = digits(14, 2);
    if (hh < 0 || mm < 0 || hh > 14 || mm > 59) return std::nullopt;
  }
  return Date{y, m, d};
}

// Reads the record of one document; element names are matched through
// the document's own namespace declarations.
class Reader {
 public:
  // The root's internal pointer is kept to recognise it later, whichever handle it is reached
  // through.
  explicit Reader(const pugi::xml_node& root) : names_(root), root_(root.internal_object()) {}

  bool is(const pugi::xml_node& n, std::string_view ns, std::string_view local) const {
    return names_.is(n, ns, local);
  }

 private:
  // Each field is looked up among its parent's children; their names are
  // resolved once per parent, for the few parents read most recently, and
  // the document element, which is read between all the others.
  const std::vector<Child>& childrenOf(const pugi::xml_node& parent) const {
    // The returned reference points into a slot that later calls may refill, so a caller has to
    // finish with it before looking up other parents.
    pugi::xml_node_struct* key = parent.internal_object();
    for (auto& slot : slots_)
      if (slot.key == key) return slot.children;
    // Slot 0 belongs to the root and is never given to another parent. The others take slots 1 to
    // 7 in turn, replacing the one filled longest ago: a count of 0 gives slot 1, 6 gives slot 7
    // and 7 gives slot 1 again.
    Slot& slot = key == root_ ? slots_[0] : slots_[1 + next_++ % (kSlots - 1)];
    slot.key = key;
    // Clearing keeps the vector's capacity, so refilling a slot can reuse its memory.
    slot.children.clear();
    // Names resolve from the root's declarations alone unless one below the
    // root is in scope.
    bool scoped = key != root_ && Names::declaresBelowRoot(parent);
    for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling()) {
      if (c.type() != pugi::node_element) continue;
      std::string_view name = c.name();
      size_t colon = name.find(':');
      // The flag covers declarations on the parent and above it; the child's own attributes are
      // tested separately, because a declaration also applies to the element that carries it.
      slot.children.push_back({c, colon == std::string_view::npos ? name : name.substr(colon + 1),
                               names_.uriOf(c, name, colon, scoped || Names::declares(c))});
    }
    return slot.children;
  }

  pugi::xml_node first(const pugi::xml_node& parent, std::string_view ns, std::string_view local) const {
    // The first match in document order wins and later repeats are ignored. A null node, which
    // tests as false, means there is none.
    for (const Child& c : childrenOf(parent))
      if (c.local == local && c.uri == ns) return c.node;
    return {};
  }

  size_t count(const pugi::xml_node& parent, std::string_view ns, std::string_view local) const {
    size_t n = 0;
    for (const Child& c : childrenOf(parent)) n += c.local == local && c.uri == ns;
    return n;
  }

  // The matches are taken first: reading them looks up other parents.
  template <class F>
  void each(const pugi::xml_node& parent, std::string_view ns, std::string_view local, F&& f) const {
    std::vector<pugi::xml_node> matches;
    for (const Child& c : childrenOf(parent))
      if (c.local == local && c.uri == ns) matches.push_back(c.node);
    for (const auto& m : matches) f(m);
  }

  pugi::xml_node cac(const pugi::xml_node& parent, std::string_view local) const {
    // The match is on the namespace URI, so a document that binds another prefix to it is read the
    // same way.
    return first(parent, kCacNS, local);
  }
  pugi::xml_node cbc(const pugi::xml_node& parent, std::string_view local) const {
    return first(parent, kCbcNS, local);
  }

  std::string cbcText(const pugi::xml_node& parent, std::string_view local) const {
    pugi::xml_node n = cbc(parent, local);
    // A missing element and an empty one look the same here; fields that must tell them apart use
    // cbcOptText.
    return n ? textOf(n) : std::string();
  }

  std::optional<std::string> cbcOptText(const pugi::xml_node& parent, std::string_view local) const {
    pugi::xml_node n = cbc(parent, local);
    if (!n) return std::nullopt;
    return textOf(n);
  }

  std::optional<Decimal> optDecimal(const pugi::xml_node& parent, std::string_view local) const {
    pugi::xml_node n = cbc(parent, local);
    // Unset means missing and nothing else: an element that is there but malformed throws. The
    // optional amounts, quantities and dates below follow the same rule.
    if (!n) return std::nullopt;
    return decimalOf(n, local);
  }

  std::optional<Amount> optAmount(const pugi::xml_node& parent, std::string_view local) const {
    pugi::xml_node n = cbc(parent, local);
    if (!n) return std::nullopt;
    return amountOf(n, local);
  }

  Amount reqAmount(const pugi::xml_node& parent, std::string_view local) const {
    // Despite the name, a missing element is no error: it becomes zero with an empty currency.
    return optAmount(parent, local).value_or(Amount{});
  }

  std::optional<Quantity> optQuantity(const pugi::xml_node& parent, std::string_view local) const {
    pugi::xml_node n = cbc(parent, local);
    if (!n) return std::nullopt;
    return Quantity{decimalOf(n, local), n.attribute("unitCode").value()};
  }

  std::optional<Date> optDate(const pugi::xml_node& parent, std::string_view local) const {
    pugi::xml_node n = cbc(parent, local);
    if (!n) return std::nullopt;
    std::string text = textOf(n);
    auto d = parseDate(text);
    // The message quotes the text with its original white space, since parseDate trims only its
    // own view.
    if (!d) failAt(where(local), core::Error(fmt::format("invalid date {}", core::quote(text))));
    return d;
  }

  bool parseBool(const pugi::xml_node& parent, std::string_view local) const {
    pugi::xml_node n = cbc(parent, local);
    // A missing ChargeIndicator therefore makes the entry an allowance.
    if (!n) return false;
    std::string text = textOf(n);
    // The text needs a variable of its own because collapse returns a view into it.
    std::string_view s = collapse(text);
    if (s == "true" || s == "1") return true;
    if (s == "false" || s == "0") return false;
    // No return follows because failAt is declared noreturn.
    failAt(where(local), core::Error(fmt::format("invalid boolean {}", core::quote(text))));
  }

  TaxCategory readTaxCategory(const pugi::xml_node& n) const {
    TaxCategory t;
    t.ID = cbcText(n, "ID");
    // A missing rate stays unset, so it can be told apart from a rate of 0.
    t.Percent = optDecimal(n, "Percent");
    t.TaxExemptionReasonCode = cbcText(n, "TaxExemptionReasonCode");
    t.TaxExemptionReason = cbcText(n, "TaxExemptionReason");
    if (pugi::xml_node scheme = cac(n, "TaxScheme")) t.TaxSchemeID = cbcText(scheme, "ID");
    return t;
  }

  Address readAddress(const pugi::xml_node& n) const {
    Address a;
    a.StreetName = cbcText(n, "StreetName");
    a.AdditionalStreetName = cbcText(n, "AdditionalStreetName");
    // An AddressLine without a Line still adds an entry, an empty one, so the list has as many
    // entries as the address has such elements.
    each(n, kCacNS, "AddressLine", [&](const pugi::xml_node& l) { a.AddressLines.push_back(cbcText(l, "Line")); });
    a.CityName = cbcText(n, "CityName");
    a.PostalZone = cbcText(n, "PostalZone");
    a.CountrySubentity = cbcText(n, "CountrySubentity");
    if (pugi::xml_node c = cac(n, "Country")) a.CountryCode = cbcText(c, "IdentificationCode");
    return a;
  }

  Party readParty(const pugi::xml_node& wrapper) const {
    Party p;
    pugi::xml_node n = cac(wrapper, "Party");
    // A wrapper without a Party gives the same empty record as a missing wrapper.
    if (!n) return p;
    each(n, kCacNS, "PartyIdentification",
         [&](const pugi::xml_node& id) { p.PartyIdentifications.push_back(cbcText(id, "ID")); });
    each(n, kCacNS, "PartyName", [&](const pugi::xml_node& pn) { p.PartyNames.push_back(cbcText(pn, "Name")); });
    if (pugi::xml_node a = cac(n, "PostalAddress")) p.PostalAddress = readAddress(a);
    each(n, kCacNS, "PartyTaxScheme", [&](const pugi::xml_node& ts) {
      PartyTaxScheme s;
      s.CompanyID = cbcOptText(ts, "CompanyID");
      if (pugi::xml_node scheme = cac(ts, "TaxScheme")) s.TaxSchemeID = cbcText(scheme, "ID");
      p.PartyTaxSchemes.push_back(std::move(s));
    });
    if (pugi::xml_node le = cac(n, "PartyLegalEntity")) {
      // The flag tells an entity whose fields are all empty from no entity at all.
      p.HasLegalEntity = true;
      p.LegalEntity.RegistrationName = cbcText(le, "RegistrationName");
      p.LegalEntity.CompanyID = cbcOptText(le, "CompanyID");
      p.LegalEntity.CompanyLegalForm = cbcText(le, "CompanyLegalForm");
    }
    if (pugi::xml_node c = cac(n, "Contact")) {
      p.Contact = Contact{cbcText(c, "Name"), cbcText(c, "Telephone"), cbcText(c, "ElectronicMail")};
    }
    return p;
  }

  AllowanceCharge readAllowanceCharge(const pugi::xml_node& n) const {
    AllowanceCharge a;
    a.ChargeIndicator = parseBool(n, "ChargeIndicator");
    a.AllowanceChargeReasonCode = cbcText(n, "AllowanceChargeReasonCode");
    a.AllowanceChargeReason = cbcText(n, "AllowanceChargeReason");
    a.MultiplierFactorNumeric = optDecimal(n, "MultiplierFactorNumeric");
    a.Amount = reqAmount(n, "Amount");
    a.BaseAmount = optAmount(n, "BaseAmount");
    if (pugi::xml_node t = cac(n, "TaxCategory")) {
      a.HasTaxCategory = true;
      a.TaxCategory = readTaxCategory(t);
    }
    return a;
  }

  InvoiceLine readLine(const pugi::xml_node& n) const {
    InvoiceLine l;
    l.ID = cbcText(n, "ID");
    each(n, kCbcNS, "Note", [&](const pugi::xml_node& note) { l.Notes.push_back(textOf(note)); });
    // A missing quantity becomes zero with an empty unit code.
    l.InvoicedQuantity = optQuantity(n, "InvoicedQuantity").value_or(Quantity{});
    l.LineExtensionAmount = reqAmount(n, "LineExtensionAmount");
    if (pugi::xml_node p = cac(n, "InvoicePeriod")) {
      // A period element without dates still sets InvoicePeriod, with both dates unset inside it.
      l.InvoicePeriod = Period{optDate(p, "StartDate"), optDate(p, "EndDate")};
    }
    each(n, kCacNS, "AllowanceCharge",
         [&](const pugi::xml_node& ac) { l.AllowanceCharges.push_back(readAllowanceCharge(ac)); });
    if (pugi::xml_node item = cac(n, "Item")) {
      l.Item.Description = cbcText(item, "Description");
      l.Item.Name = cbcText(item, "Name");
      if (pugi::xml_node sid = cac(item, "SellersItemIdentification")) l.Item.SellersItemID = cbcText(sid, "ID");
      if (pugi::xml_node tc = cac(item, "ClassifiedTaxCategory")) {
        l.Item.HasClassifiedTaxCategory = true;
        l.Item.ClassifiedTaxCategory = readTaxCategory(tc);
      }
    }
    if (pugi::xml_node price = cac(n, "Price")) {
      l.Price.PriceAmount = reqAmount(price, "PriceAmount");
      // A missing base quantity stays unset; no default of 1 is filled in, so users of the record
      // must handle that case.
      l.Price.BaseQuantity = optQuantity(price, "BaseQuantity");
    }
    return l;
  }

  TaxTotal readTaxTotal(const pugi::xml_node& n) const {
    TaxTotal t;
    // Unlike the amounts of a subtotal, the total's own amount stays unset when it is missing.
    t.TaxAmount = optAmount(n, "TaxAmount");
    each(n, kCacNS, "TaxSubtotal", [&](const pugi::xml_node& s) {
      TaxSubtotal sub;
      sub.TaxableAmount = reqAmount(s, "TaxableAmount");
      sub.TaxAmount = reqAmount(s, "TaxAmount");
      if (pugi::xml_node c = cac(s, "TaxCategory")) sub.TaxCategory = readTaxCategory(c);
      t.TaxSubtotals.push_back(std::move(sub));
    });
    return t;
  }

  MonetaryTotal readMonetaryTotal(const pugi::xml_node& n) const {
    MonetaryTotal m;
    // Sums read with reqAmount become zero when missing, while the optional ones stay unset, so a
    // stated zero differs from none. No sum is checked against another here.
    m.LineExtensionAmount = reqAmount(n, "LineExtensionAmount");
    m.TaxExclusiveAmount = reqAmount(n, "TaxExclusiveAmount");
    m.TaxInclusiveAmount = reqAmount(n, "TaxInclusiveAmount");
    m.AllowanceTotalAmount = optAmount(n, "AllowanceTotalAmount");
    m.ChargeTotalAmount = optAmount(n, "ChargeTotalAmount");
    m.PrepaidAmount = optAmount(n, "PrepaidAmount");
    m.PayableRoundingAmount = optAmount(n, "PayableRoundingAmount");
    m.PayableAmount = reqAmount(n, "PayableAmount");
    return m;
  }

  PaymentMeans readPaymentMeans(const pugi::xml_node& n) const {
    // Covers a single element; readRoot merges the accounts of several into one record.
    PaymentMeans pm;
    pm.PaymentMeansCode = cbcText(n, "PaymentMeansCode");
    pm.PaymentID = cbcText(n, "PaymentID");
    each(n, kCacNS, "PayeeFinancialAccount", [&](const pugi::xml_node& a) {
      FinancialAccount acc;
      acc.ID = cbcText(a, "ID");
      acc.Name = cbcText(a, "Name");
      if (pugi::xml_node branch = cac(a, "FinancialInstitutionBranch")) {
        acc.FinancialInstitutionBranchID = cbcText(branch, "ID");
      }
      pm.PayeeFinancialAccounts.push_back(std::move(acc));
    });
    return pm;
  }

 public:
  Invoice readRoot(const pugi::xml_node& root) const {
    // The first failure ends the reading, so the order of the steps below decides which of several
    // errors is reported.
    Invoice inv;
    inv.CustomizationID = cbcText(root, "CustomizationID");
    inv.ProfileID = cbcText(root, "ProfileID");
    inv.ID = cbcText(root, "ID");
    // A missing issue date becomes the all-zero date, but a malformed one still fails.
    inv.IssueDate = optDate(root, "IssueDate").value_or(Date{});
    inv.DueDate = optDate(root, "DueDate");
    inv.InvoiceTypeCode = cbcText(root, "InvoiceTypeCode");
    each(root, kCbcNS, "Note", [&](const pugi::xml_node& n) { inv.Notes.push_back(textOf(n)); });
    inv.DocumentCurrencyCode = cbcText(root, "DocumentCurrencyCode");
    inv.TaxCurrencyCode = cbcText(root, "TaxCurrencyCode");
    inv.BuyerReference = cbcText(root, "BuyerReference");

    auto section = [](std::string_view name, auto&& read) {
      try {
        read();
      } catch (ReadFailure& f) {
        // The exception is caught by reference and rethrown with a bare throw, so the longer error
        // travels on in the same object.
        f.error = core::Error::wrap(name, f.error);
        throw;
      }
    };
    // Repeated sections are named with their position, written out only
    // when one fails.
    auto sectionAt = [](std::string_view name, int index, auto&& read) {
      // A bad price in the third line is thus reported under "cac:InvoiceLine 3" and, inside that,
      // "cbc:PriceAmount".
      try {
        read();
      } catch (ReadFailure& f) {
        f.error = core::Error::wrap(fmt::format("{} {}", name, index), f.error);
        throw;
      }
    };

    section("cac:AccountingSupplierParty", [&] {
      if (pugi::xml_node n = cac(root, "AccountingSupplierParty")) inv.AccountingSupplierParty = readParty(n);
    });
    section("cac:AccountingCustomerParty", [&] {
      if (pugi::xml_node n = cac(root, "AccountingCustomerParty")) inv.AccountingCustomerParty = readParty(n);
    });

    // One payment means record: the first one's code, every one's accounts.
    each(root, kCacNS, "PaymentMeans", [&](const pugi::xml_node& n) {
      PaymentMeans pm = readPaymentMeans(n);
      // The first element is taken whole. From later ones only the accounts are appended and their
      // code and payment identifier are dropped: two elements with one account each give one
      // record with two accounts.
      if (!inv.PaymentMeans) {
        inv.PaymentMeans = std::move(pm);
        return;
      }
      auto& accounts = inv.PaymentMeans->PayeeFinancialAccounts;
      accounts.insert(accounts.end(), pm.PayeeFinancialAccounts.begin(), pm.PayeeFinancialAccounts.end());
    });
    // Payment means and terms are read as plain text and cannot raise a ReadFailure, so they need
    // no section around them.
    if (pugi::xml_node n = cac(root, "PaymentTerms")) inv.PaymentTerms = PaymentTerms{cbcText(n, "Note")};

    int index = 0;
    each(root, kCacNS, "AllowanceCharge", [&](const pugi::xml_node& n) {
      // Raised before the read, so positions count from 1; the reset before each group makes them
      // count within one element name.
      ++index;
      sectionAt("cac:AllowanceCharge", index, [&] { inv.AllowanceCharges.push_back(readAllowanceCharge(n)); });
    });
    index = 0;
    each(root, kCacNS, "TaxTotal", [&](const pugi::xml_node& n) {
      ++index;
      sectionAt("cac:TaxTotal", index, [&] { inv.TaxTotals.push_back(readTaxTotal(n)); });
    });
    section("cac:LegalMonetaryTotal", [&] {
      if (pugi::xml_node n = cac(root, "LegalMonetaryTotal")) inv.LegalMonetaryTotal = readMonetaryTotal(n);
    });
    index = 0;
    // The count goes over the root's cached children, and reserving up front keeps the lines from
    // being moved as the list grows.
    inv.InvoiceLines.reserve(count(root, kCacNS, "InvoiceLine"));
    each(root, kCacNS, "InvoiceLine", [&](const pugi::xml_node& n) {
      ++index;
      sectionAt("cac:InvoiceLine", index, [&] { inv.InvoiceLines.push_back(readLine(n)); });
    });
    return inv;
  }

 private:
  // One slot for the root and seven that rotate. It must stay at 2 or more, because the rotation
  // divides by kSlots - 1.
  static constexpr size_t kSlots = 8;
  struct Slot {
    // Null until the slot is first filled; no existing node has a null pointer, so an unused slot
    // is never mistaken for a match.
    pugi::xml_node_struct* key = nullptr;
    std::vector<Child> children;
  };

  Names names_;
  pugi::xml_node_struct* root_;
  // Mutable because the const read functions fill the cache. Even const calls change state, so one
  // Reader must not be shared between threads without a lock.
  mutable std::array<Slot, kSlots> slots_;
  mutable size_t next_ = 0;
};

}  // namespace

namespace {

// The doctype is parsed only to be refused; pugixml never expands entities
// beyond the predefined ones and character references.
constexpr unsigned kParseOptions = pugi::parse_default | pugi::parse_doctype | pugi::parse_ws_pcdata_single;

core::Result<Invoice> readParsed(const pugi::xml_document& doc, const pugi::xml_parse_result& res) {
  if (!res) {
    return core::failf("parse xml: {} at offset {}", res.description(), static_cast<long long>(res.offset));
  }
  // With parse_doctype the declaration appears as a node at the top level. Without that option
  // pugixml would skip it silently and this loop would find nothing to refuse.
  for (pugi::xml_node n = doc.first_child(); n; n = n.next_sibling()) {
    if (n.type() == pugi::node_doctype) return core::failf("parse xml: document type declarations are not allowed");
  }
  pugi::xml_node root = doc.document_element();
  if (!root) return core::failf("parse xml: no root element");
  // Lives only within this call, while the caller still holds the document its views point into.
  Reader reader(root);
  if (!reader.is(root, kInvoiceNS, "Invoice")) {
    std::string_view ns = namespaceOf(root);
    return core::failf("root element {} ({}) is not a UBL 2.1 Invoice", core::quote(localName(root)),
                       ns.empty() ? std::string("no namespace") : core::quote(ns));
  }
  // Failures are thrown only below this point, and the handlers turn them into the error value the
  // caller expects.
  try {
    return reader.readRoot(root);
  } catch (ReadFailure& f) {
    return core::fail(f.error);
  } catch (const std::bad_alloc&) {
    return core::failf("read invoice: out of memory");
  }
}

}  // namespace

core::Result<Invoice> readInvoice(std::string_view xml) {
  pugi::xml_document doc;
  // Valid UTF-8 is read as such whatever the declaration says (the bytes may
  // have been converted already); anything else is left to the declared or
  // detected encoding.
  pugi::xml_encoding enc = core::validUTF8(xml) ? pugi::encoding_utf8 : pugi::encoding_auto;
  // load_buffer parses a copy, so the caller's bytes stay untouched.
  pugi::xml_parse_result res = doc.load_buffer(xml.data(), xml.size(), kParseOptions, enc);
  return readParsed(doc, res);
}

core::Result<Invoice> readInvoiceUTF8(std::string& xml) {
  pugi::xml_document doc;
  // Parses inside the caller's string, which saves the copy but overwrites its contents, so the
  // XML must not be used afterwards. The string has to outlive the document, as it does here. The
  // encoding is taken as UTF-8 without a check, which is for the caller to ensure.
  pugi::xml_parse_result res = doc.load_buffer_inplace(xml.data(), xml.size(), kParseOptions, pugi::encoding_utf8);
  return readParsed(doc, res);
}

}  // namespace norvane::ubl
