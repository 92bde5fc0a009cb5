#pragma once
// Reading a UBL 2.1 Invoice document into its record.
#include <string>
#include <string_view>

#include "core/error.h"
#include "ubl/invoice.h"

namespace norvane::ubl {

// Namespace names of the documents read here.
inline constexpr std::string_view kInvoiceNS = "urn:oasis:names:specification:ubl:schema:xsd:Invoice-2";
inline constexpr std::string_view kCacNS = "urn:oasis:names:specification:ubl:schema:xsd:CommonAggregateComponents-2";
inline constexpr std::string_view kCbcNS = "urn:oasis:names:specification:ubl:schema:xsd:CommonBasicComponents-2";

// Reads one Invoice document. Elements are matched by namespace and local
// name, whatever prefixes the document uses. The bytes are UTF-8 (a leading
// byte-order mark is allowed); bytes that are not valid UTF-8 are read in the
// encoding the document declares or detects (UTF-16 with its mark, Latin-1).
// A document type declaration is refused, so no entity is ever expanded.
// Fails when the XML is not well formed, the root is not a UBL Invoice, or a
// number, date or flag that is present cannot be read; the error names the
// element ("cbc:IssueDate: invalid date \"2024-13-01\"").
core::Result<Invoice> readInvoice(std::string_view xml);

// The same for bytes already known to be valid UTF-8, parsed in place
// without a copy: the buffer's contents are left changed.
core::Result<Invoice> readInvoiceUTF8(std::string& xml);

}  // namespace norvane::ubl
