#include "shellmenu/shellmenu.h"

#include <cctype>

#include "core/strings.h"

namespace norvane::shellmenu {

void to_json(nlohmann::json& j, const ConvertRequest& r) {
  j = nlohmann::json{{"target", r.Target}, {"action", r.Action}};
}

std::string cleanTarget(std::string_view s) {
  s = core::trimSpace(s);
  // Quotes come off in pairs around the whole text only: a name that ends in
  // a quote of its own (a folder x "y") keeps it.
  while (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  // Explorer's "%V" for a drive's root is "C:\"; in quotes, the C runtime
  // reads its backslash as escaping the closing quote and hands over C:".
  if (s.size() == 3 && std::isalpha(static_cast<unsigned char>(s[0])) && s.substr(1) == ":\"")
    return std::string(s.substr(0, 2)) + "\\";
  if (s.find_first_not_of('"') == std::string_view::npos) return {};
  return std::string(s);
}

std::optional<ConvertRequest> convertRequestFromArgs(const std::vector<std::string>& args) {
  struct Flag {
    std::string_view flag;
    const char* action;
  };
  static constexpr Flag flags[] = {{FlagConvert, "saga"}, {FlagPDF, "pdf"}};
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    for (const auto& f : flags) {
      if (a == f.flag && i + 1 < args.size()) return ConvertRequest{cleanTarget(args[i + 1]), f.action};
      if (a.size() > f.flag.size() && a.compare(0, f.flag.size(), f.flag) == 0 && a[f.flag.size()] == '=')
        return ConvertRequest{cleanTarget(std::string_view(a).substr(f.flag.size() + 1)), f.action};
    }
  }
  return std::nullopt;
}

}  // namespace norvane::shellmenu
