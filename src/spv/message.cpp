/*
 * Turns the service's JSON bodies into structs and turns messages and listings back into JSON.
 * Both decoders parse the body, require an object or null at the top, and copy the known keys
 * through readString; a listing also passes its array elements through readMessage. The first
 * failure ends the decode and is returned, so a caller never gets a half-filled struct.
 */
#include "spv/message.h"

#include <nlohmann/json.hpp>

#include "core/strings.h"

namespace norvane::spv {
namespace {

using nlohmann::json;

// The parser's message without its "[json.exception.…] " tag.
std::string parseErrorText(const std::exception& e) {
  // The view borrows the text owned by the exception, so the result has to be copied out before
  // the handler ends. "[json.exception.parse_error.101] parse error at …" comes back starting at
  // "parse error".
  std::string_view s = e.what();
  if (s.starts_with("[json.exception.")) {
    auto close = s.find("] ");
    if (close != std::string_view::npos) s.remove_prefix(close + 2);
  }
  return std::string(s);
}

core::Result<json> parse(std::string_view body) {
  try {
    return json::parse(body.begin(), body.end());
  } catch (const json::exception& e) {
    return core::fail(parseErrorText(e));
  }
}

// Callers put the quotes in the path themselves, giving texts such as: cannot decode
// "mesaje[2].cif": expected string, got number.
core::Error typeError(std::string_view path, std::string_view want, const json& got) {
  return core::Error(fmt::format("cannot decode {}: expected {}, got {}", path, want, got.type_name()));
}

// A text field: absent or null leaves it as it is.
core::Status readString(const json& obj, const char* key, std::string& out, std::string_view path) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return core::fail(typeError(fmt::format("\"{}{}\"", path, key), "string", *it));
  out = it->get<std::string>();
  return {};
}

core::Status readMessage(const json& j, Message& m, std::string_view path) {
  // A null element is not an error and leaves the message at its defaults, so it still takes up a
  // place in the listing.
  if (j.is_null()) return {};
  if (!j.is_object()) return core::fail(typeError(fmt::format("\"{}\"", path), "object", j));
  // readString joins prefix and key directly, so the dot is added here; top-level callers pass an
  // empty prefix and get the bare key.
  std::string prefix = fmt::format("{}.", path);
  for (auto [key, field] : {std::pair{"id", &m.ID},
                            {"detalii", &m.Details},
                            {"cif", &m.CIF},
                            {"data_creare", &m.CreatedAt},
                            {"tip", &m.Type}})
    if (auto st = readString(j, key, *field, prefix); !st) return st;
  // Read apart from the other fields because it is optional: readString writes to a plain string
  // and could not tell null from "". An empty string here counts as a present value.
  auto it = j.find("id_solicitare");
  if (it != j.end()) {
    if (it->is_null()) {
      m.RequestID.reset();
    } else if (it->is_string()) {
      m.RequestID = it->get<std::string>();
    } else {
      return core::fail(typeError(fmt::format("\"{}id_solicitare\"", prefix), "string", *it));
    }
  }
  return {};
}

}  // namespace

// Copies valid sequences whole and swaps the rest. The length from decodeRune must be at least 1
// for bad input too, or the loop would stop advancing. The result can outgrow the reserved size,
// since U+FFFD takes three bytes.
std::string replaceInvalidUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto [r, n] = core::decodeRune(text, i);
    if (r < 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD
    } else {
      out.append(text.substr(i, static_cast<size_t>(n)));
    }
    i += static_cast<size_t>(n);
  }
  return out;
}

core::Result<MessagesResponse> decodeMessagesResponse(std::string_view body) {
  // One message with a stray byte in its text must not hide all the others:
  // such bytes are read as U+FFFD, as the service's other clients read them.
  std::string repaired;
  // The copy is made only when needed. The string is declared outside this block because body
  // views it until parsing is done.
  if (!core::validUTF8(body)) {
    repaired = replaceInvalidUTF8(body);
    body = repaired;
  }
  ASSIGN_OR_RETURN(auto j, parse(body));
  MessagesResponse r;
  // A body of plain null decodes to an empty response, not to a failure.
  if (j.is_null()) return r;
  if (!j.is_object()) return core::fail(typeError("listing", "object", j));
  for (auto [key, field] :
       {std::pair{"titlu", &r.Title}, {"cnp", &r.CNP}, {"cui", &r.CUI}, {"serial", &r.Serial}, {"eroare", &r.Error}})
    RETURN_IF_ERROR(readString(j, key, *field, ""));
  auto it = j.find("mesaje");
  if (it != j.end() && !it->is_null()) {
    if (!it->is_array()) return core::fail(typeError("\"mesaje\"", "array", *it));
    r.Messages.reserve(it->size());
    for (size_t i = 0; i < it->size(); ++i) {
      Message m;
      // The index goes into the path, so an error names the element at fault, counted from 0.
      RETURN_IF_ERROR(readMessage((*it)[i], m, fmt::format("mesaje[{}]", i)));
      r.Messages.push_back(std::move(m));
    }
  }
  return r;
}

// The body is parsed as it came, without the repair done for listings, so invalid UTF-8 inside a
// string fails the decode.
core::Result<ServiceErrorRecord> decodeServiceErrorRecord(std::string_view body) {
  ASSIGN_OR_RETURN(auto j, parse(body));
  ServiceErrorRecord r;
  if (j.is_null()) return r;
  if (!j.is_object()) return core::fail(typeError("error record", "object", j));
  RETURN_IF_ERROR(readString(j, "titlu", r.Title, ""));
  RETURN_IF_ERROR(readString(j, "eroare", r.Error, ""));
  return r;
}

nlohmann::json toJSON(const Message& m) {
  json j = {{"id", m.ID}, {"detalii", m.Details}, {"cif", m.CIF}, {"data_creare", m.CreatedAt}};
  // The key is written even when there is no value, as null, which readMessage reads back as none.
  // Both arms are made json so that the conditional has one type.
  j["id_solicitare"] = m.RequestID ? json(*m.RequestID) : json(nullptr);
  j["tip"] = m.Type;
  return j;
}

nlohmann::json toJSON(const MessagesResponse& r) {
  // Starting from an explicit array makes an empty listing print as [] and not as null.
  json msgs = json::array();
  for (const auto& m : r.Messages) msgs.push_back(toJSON(m));
  return {{"titlu", r.Title}, {"mesaje", msgs},     {"cnp", r.CNP},
          {"cui", r.CUI},     {"serial", r.Serial}, {"eroare", r.Error}};
}

}  // namespace norvane::spv
