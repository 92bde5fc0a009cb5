// The command line: the usage text, the flags of the three modes, and the
// conversion requests a launch carries.
#include <charconv>
#include <filesystem>

#include "app/app.h"
#include "core/paths.h"
#include "core/strings.h"

namespace norvane::app {

namespace fs = std::filesystem;

// Returns the text instead of printing it, which leaves the choice of output stream to the caller.
std::string usage() {
  return "usage: norvane [--efactura-convert PATH | --efactura-pdf PATH]\n"
         "       norvane --serve [--port N] [--serve-info FILE]\n"
         "       norvane convert saga|pdf PATH [options]\n";
}

// Walks the words once; a repeated value flag overwrites the earlier one. The full list is kept in
// cl.args, including the conversion flags and paths that are skipped below.
core::Result<CommandLine> parseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  cl.args = args;
  // Accepts both spellings. "--port=8080" yields "8080" and leaves i alone; "--port" followed by
  // "8080" moves i onto the second word, so the loop does not read it again as a flag. "--port="
  // succeeds with an empty value.
  auto value = [&](std::size_t& i, std::string_view flag, std::string& out) -> core::Status {
    const std::string& a = args[i];
    if (a.size() > flag.size() && a.compare(0, flag.size(), flag) == 0 && a[flag.size()] == '=') {
      out = a.substr(flag.size() + 1);
      return {};
    }
    if (i + 1 >= args.size()) return core::failf("{} needs a value", flag);
    out = args[++i];
    return {};
  };
  // The length test comes first so that a[flag.size()] exists. Requiring '=' there keeps
  // "--portable=1" from matching "--port".
  auto is = [](const std::string& a, std::string_view flag) {
    return a == flag || (a.size() > flag.size() && a.compare(0, flag.size(), flag) == 0 && a[flag.size()] == '=');
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--serve") {
      cl.serve = true;
    } else if (is(a, "--port")) {
      std::string v;
      if (auto st = value(i, "--port", v); !st) return std::unexpected(st.error());
      int port = -1;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
      // Parsing must use up the whole text: "80a" stops at the 'a' and is refused, as are "" and
      // 65536. Zero is accepted.
      if (ec != std::errc() || p != v.data() + v.size() || port < 0 || port > 65535)
        return core::failf("--port: {} is not a port number (0 to 65535)", core::quote(v));
      cl.port = port;
    } else if (is(a, "--serve-info")) {
      if (auto st = value(i, "--serve-info", cl.serveInfo); !st) return std::unexpected(st.error());
      // Catches "--serve-info=", which value() lets through as an empty string.
      if (cl.serveInfo.empty()) return core::failf("--serve-info needs a file name");
    } else if (a == "--help" || a == "-h") {
      cl.help = true;
    } else if (a == "--version") {
      cl.version = true;
    } else if (a == shellmenu::FlagConvert || a == shellmenu::FlagPDF) {
      // Without the skip, a path spelt "--serve" would switch the mode. When the flag is the last
      // word, i passes the end and the loop simply stops.
      ++i;  // its path, whatever it looks like
    }
    // Anything else is left alone (file managers and launchers add their own).
  }
  return cl;
}

// With cwd "/home/u", the target "a/../b.xml" becomes "/home/u/b.xml". The clean-up works on the
// text alone, without looking at the disk. An absolute target, or an empty target or cwd, comes
// back unchanged.
ConvertRequest resolveRequest(ConvertRequest r, const std::string& cwd) {
  if (r.Target.empty() || cwd.empty()) return r;
  fs::path t = core::pathFromUtf8(r.Target);
  if (t.is_relative()) r.Target = core::pathToUtf8((core::pathFromUtf8(cwd) / t).lexically_normal());
  return r;
}

}  // namespace norvane::app
