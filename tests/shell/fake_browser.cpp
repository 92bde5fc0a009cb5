// A stand-in for Microsoft Edge: takes --app=URL and --user-data-dir=DIR,
// loads the page and makes one call through the served API, writes what it
// saw to DIR/visit.json, then ends as a closed window would.
#include <fstream>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "shell/command_line_windows.h"
#include "shell/process_arguments.h"

int main(int argc, char** argv) {
  std::string url, dir;
  nlohmann::json seen = nlohmann::json::object();
  seen["args"] = norvane::shell::processArguments(argc, argv);
  for (const auto& a : seen["args"]) {
    std::string s = a.get<std::string>();
    if (s.rfind("--app=", 0) == 0) url = s.substr(6);
    if (s.rfind("--user-data-dir=", 0) == 0) dir = s.substr(16);
  }
  if (url.empty() || dir.empty()) return 1;
  // http://127.0.0.1:PORT/?token=TOKEN
  auto hostEnd = url.find('/', 7);
  std::string host = url.substr(7, hostEnd - 7);
  int port = std::stoi(host.substr(host.find(':') + 1));
  std::string token = url.substr(url.find("token=") + 6);
  httplib::Client c("127.0.0.1", port);
  if (auto page = c.Get("/")) seen["page"] = page->status;
  httplib::Headers h{{"Authorization", "Bearer " + token}};
  if (auto r =
          c.Post("/api/call", h, R"({"object":"main.SpvService","method":"Add","args":[2,3]})", "application/json"))
    seen["call"] = nlohmann::json::parse(r->body, nullptr, false);
  std::ofstream(norvane::core::pathFromUtf8(dir) / "visit.json") << seen.dump();
  return 0;
}
