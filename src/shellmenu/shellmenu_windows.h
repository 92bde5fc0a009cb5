#pragma once
// The Explorer menu behind shellmenu.h: a sub-menu "zarn" on folders, on the
// background of an open folder, and on XML and ZIP files, whose verbs run
// the executable with a flag and the clicked path. Every value is text.
//
//   commandText("C:\\Apps\\norvane.exe", FlagPDF)  // "\"C:\\Apps\\norvane.exe\" --efactura-pdf \"%V\""
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "shellmenu/shellmenu.h"

namespace norvane::shellmenu {

// Below HKEY_CURRENT_USER.
inline constexpr std::string_view kClassesKey = "Software\\Classes";

struct MenuVerb {
  std::string_view key;    // "efactura_pdf"
  std::string_view label;  // "Generează PDF"
  std::string_view flag;   // FlagPDF
};

struct MenuKey {
  std::string_view path;  // below the classes key: "Directory\\shell\\zarn"
  std::vector<MenuVerb> verbs;
};

// The menu keys and their verbs, in the order they are written.
const std::vector<MenuKey>& menuKeys();

// A verb's command: the executable in double quotes, the flag, and "%V"
// (which Explorer replaces with the clicked path) in double quotes.
std::string commandText(const std::filesystem::path& executable, std::string_view flag);

// Writes every key and value under HKEY_CURRENT_USER\<classesKey>,
// replacing what is there, and stops at the first failure.
core::Status RegisterUnder(std::string_view classesKey, const std::filesystem::path& executable);

}  // namespace norvane::shellmenu
