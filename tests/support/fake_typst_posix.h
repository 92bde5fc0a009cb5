#pragma once
// The Typst stand-in of fake_typst.h as a shell script.
#include <filesystem>
#include <fstream>

namespace norvane::testutil {

// The renderer runs Typst with an empty PATH, in the compile's folder (which
// holds input.json); the output path is the last argument.
inline std::filesystem::path writeFakeTypstScript(const std::filesystem::path& dir, const std::filesystem::path& log,
                                                  const std::filesystem::path& pdf) {
  auto script = dir / "typst";
  std::ofstream(script) << "#!/bin/sh\n"
                           "if [ \"$1\" = --version ]; then echo 'typst 0.10.0 (stand-in)'; exit 0; fi\n"
                           "for out; do :; done\n"
                           "/usr/bin/grep -o '\"cancelled\"' input.json | /usr/bin/wc -l >> '"
                        << log.string() << "'\n"
                        << "exec /usr/bin/cp '" << pdf.string() << "' \"$out\"\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  return script;
}

}  // namespace norvane::testutil
