/*
 * Builds a form body by appending to one string: each part opens with a delimiter line, then its
 * headers, a blank line and its bytes, until Close writes the last delimiter.
 */
#include "upload/multipart.h"

#include <random>

#include <fmt/format.h>

namespace norvane::upload {

MultipartForm::MultipartForm() {
  std::random_device rd;
  static constexpr char hex[] = "0123456789abcdef";
  boundary_.reserve(60);
  // The low four bits pick the digit: 0x2b & 15 is 11, which gives 'b'.
  for (int i = 0; i < 60; ++i) boundary_ += hex[rd() & 15];
}

std::string escapeQuoted(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\r' || c == '\n') continue;
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

// The line break before a delimiter belongs to the delimiter, not to the preceding data, so only
// the first part goes without it.
void MultipartForm::part() {
  body_ += body_.empty() ? "--" : "\r\n--";
  body_ += boundary_;
  body_ += "\r\n";
}

void MultipartForm::AddField(std::string_view name, std::string_view value) {
  part();
  body_ += fmt::format("Content-Disposition: form-data; name=\"{}\"\r\n\r\n", escapeQuoted(name));
  body_.append(value);
}

void MultipartForm::BeginFile(std::string_view field, std::string_view fileName) {
  part();
  body_ += fmt::format(
      "Content-Disposition: form-data; name=\"{}\"; filename=\"{}\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n",
      escapeQuoted(field), escapeQuoted(fileName));
}

void MultipartForm::Close() {
  body_ += body_.empty() ? "--" : "\r\n--";
  body_ += boundary_;
  body_ += "--\r\n";
}

}  // namespace norvane::upload
