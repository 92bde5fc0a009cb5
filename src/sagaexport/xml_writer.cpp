/*
 * Builds indented XML in one growing string. open and close move depth_, which indent turns into
 * the line break and spaces before a tag, while text writes a leaf on one line and escapes its
 * value. Element names go out as given, so callers must pass valid ones and pair each open with
 * its close.
 */
#include "sagaexport/xml_writer.h"

#include <cstdint>

#include "core/strings.h"

namespace norvane::sagaexport {

void XmlWriter::indent() {
  // A whole document starts without a blank line, but a piece needs the break even while empty
  // because it is joined after earlier text.
  if (piece_ || !out_.empty()) out_.push_back('\n');
  out_.append(static_cast<size_t>(depth_) * 2, ' ');
}

void XmlWriter::open(std::string_view name) {
  indent();
  out_.append("<").append(name).append(">");
  ++depth_;
}

void XmlWriter::close(std::string_view name) {
  // Lowered before indenting so that the end tag lines up with its start tag.
  --depth_;
  indent();
  out_.append("</").append(name).append(">");
  if (depth_ == 0) out_.push_back('\n');
}

void XmlWriter::text(std::string_view name, std::string_view value) {
  indent();
  out_.append("<").append(name).append(">");
  escapeText(out_, value);
  out_.append("</").append(name).append(">");
}

void escapeText(std::string& out, std::string_view s) {
  // Text that needs no change is copied in runs, not byte by byte.
  size_t run = 0;
  // Bytes from run up to the current position are accepted but not yet copied, so each replacement
  // flushes them first and then moves run past the replaced byte.
  auto flush = [&](size_t end) { out.append(s.data() + run, end - run); };
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    const char* ref = nullptr;
    switch (c) {
      case '&':
        ref = "&amp;";
        break;
      case '<':
        ref = "&lt;";
        break;
      case '>':
        ref = "&gt;";
        break;
      case '"':
        ref = "&#34;";
        break;
      case '\'':
        ref = "&#39;";
        break;
      case '\t':
        ref = "&#x9;";
        break;
      case '\n':
        ref = "&#xA;";
        break;
      case '\r':
        ref = "&#xD;";
        break;
      default:
        break;
    }
    if (ref) {
      flush(i);
      out += ref;
      run = ++i;
      continue;
    }
    if (c < 0x20) {
      flush(i);
      out += "\xEF\xBF\xBD";
      run = ++i;
      continue;
    }
    if (c < 0x80) {
      ++i;
      continue;
    }
    // Keep a valid UTF-8 sequence of an XML character; anything else is
    // replaced.
    auto [cp, len] = core::decodeRune(s, i);
    bool ok = cp >= 0 && cp != 0xFFFE && cp != 0xFFFF;
    if (!ok) {
      flush(i);
      out += "\xEF\xBF\xBD";
      run = ++i;
      continue;
    }
    i += static_cast<size_t>(len);
  }
  flush(s.size());
}

}  // namespace norvane::sagaexport
