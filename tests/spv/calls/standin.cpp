/*
 * Runs a Node script as a child process with its stdin and stdout on pipes, takes the port from
 * the first line it prints, and ends it with SIGTERM followed by waitpid. Construction blocks
 * until that line arrives or the pipe closes. The other functions read a file of JSON lines,
 * replace a file through a rename, and run shell commands.
 */
#include "standin.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace norvane::spv::testpki {

StandIn::StandIn(const std::string& script, std::vector<std::string> args) {
  std::string path = std::string(NORVANE_SOURCE_DIR) + "/tools/devstack/" + script;
  int in[2], out[2];
  // Close-on-exec keeps these descriptors out of the script; the copies dup2 makes as 0 and 1 lack
  // the flag and survive execvp.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> argv{"node", path, "--exit-with-stdin"};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    std::vector<char*> cargs;
    for (auto& a : argv) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    execvp("node", cargs.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  // Kept open so the script's stdin does not reach end of file while the object lives.
  stdinFd_ = in[1];
  // The first line of output is the ready line with the port.
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(out[0]);
  try {
    port_ = nlohmann::json::parse(line).at("port").get<int>();
  } catch (const std::exception&) {
    throw std::runtime_error("stand-in " + script + " did not start: " + line);
  }
}

StandIn::~StandIn() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int st;
    waitpid(pid_, &st, 0);
  }
  if (stdinFd_ >= 0) close(stdinFd_);
}

std::vector<nlohmann::json> readLog(const std::filesystem::path& file) {
  std::vector<nlohmann::json> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  return out;
}

void writeScenario(const std::filesystem::path& file, const nlohmann::json& scenario) {
  auto tmp = file;
  tmp += ".tmp";
  {
    // The inner scope flushes and closes the stream before the rename, so a reader sees the old
    // file or the new one.
    std::ofstream o(tmp);
    o << scenario.dump(2);
  }
  std::filesystem::rename(tmp, file);
}

void run(const std::string& command) {
  int rc = std::system(command.c_str());
  if (rc != 0) throw std::runtime_error("command failed: " + command);
}

}  // namespace norvane::spv::testpki
