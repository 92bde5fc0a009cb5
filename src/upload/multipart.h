#pragma once
// A multipart/form-data body built in memory: text fields, then one file part.
#include <string>
#include <string_view>

namespace norvane::upload {

class MultipartForm {
 public:
  // A random boundary of 60 hexadecimal digits.
  MultipartForm();
  explicit MultipartForm(std::string boundary) : boundary_(std::move(boundary)) {}

  void AddField(std::string_view name, std::string_view value);
  // Starts the file part; its bytes follow with AppendFileData.
  void BeginFile(std::string_view field, std::string_view fileName);
  void AppendFileData(std::string_view data) { body_.append(data); }
  // Ends the form; the body is complete after this.
  void Close();

  const std::string& Body() const { return body_; }
  std::string ContentType() const { return "multipart/form-data; boundary=" + boundary_; }
  const std::string& Boundary() const { return boundary_; }

 private:
  void part();
  std::string boundary_;
  std::string body_;
};

// A name inside a quoted header parameter: `\` and `"` escaped, line breaks
// dropped, so a file name cannot end the header or add one.
std::string escapeQuoted(std::string_view s);

}  // namespace norvane::upload
