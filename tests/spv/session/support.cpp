/*
 * Gives the session tests temporary folders and runs the helper programs and node servers they
 * need. Short programs go through run, which reads all their output and then collects the exit
 * status. Servers go through spawnWithLine, which returns after their first output line; that line
 * carries the port or URL. Each server object then owns a process and the write end of its stdin,
 * and its destructor closes that pipe and waits for the exit.
 */
#include "support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

// Handed to each child, so variables a test has set reach the programs it starts.
extern char** environ;

namespace norvane::spv::testing {

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "nv-session-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer.
  char* p = mkdtemp(tmpl.data());
  if (!p) throw std::runtime_error("mkdtemp failed");
  path = p;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path, ec);
}

// Only stdout is captured. The result is -1 when the program cannot be started or is ended by a
// signal, and `out` is left alone if it never started.
int run(const std::vector<std::string>& argv, std::string* out) {
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent's write end must go first, or the read loop would never see end of file.
  close(pipefd[1]);
  std::string text;
  // Output is drained before waitpid: a child blocked on a full pipe would never exit.
  if (rc == 0) {
    char buf[4096];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  }
  close(pipefd[0]);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  if (out) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string pki(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> argv{std::string(NORVANE_SOURCE_DIR) + "/tools/devstack/pki/" + script};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  int rc = run(argv, &out);
  // EXPECT records the failure and carries on, so the caller still gets the output, without its
  // trailing newlines.
  EXPECT_EQ(rc, 0) << script << " failed: " << out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A file that cannot be opened gives an empty string.
std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

namespace {

// Starts `argv` with a pipe on its input (closed to stop it) and returns the
// first line it prints.
std::string spawnWithLine(const std::vector<std::string>& argv, pid_t* pid, int* stdinFd) {
  int in[2], out[2];
  // With O_CLOEXEC the child does not inherit in[1]. If it did, it would hold its own stdin open
  // and closing the parent's end would not stop it.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int rc = posix_spawnp(pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  *stdinFd = in[1];
  if (rc != 0) {
    close(out[0]);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  std::string line;
  // Ends at a newline or at end of file, so a child that dies early gives a short or empty line,
  // which the callers reject.
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(out[0]);
  return line;
}

// The close has to come before the wait, since end of file on stdin is what makes the server exit.
void stopChild(pid_t pid, int stdinFd) {
  if (stdinFd >= 0) close(stdinFd);
  if (pid > 0) {
    int status = 0;
    waitpid(pid, &status, 0);
  }
}

}  // namespace

StandIn::StandIn(const fs::path& pkiDir, const fs::path& scenario, const fs::path& log, const std::string& mode) {
  std::vector<std::string> argv{"node",
                                std::string(NORVANE_SOURCE_DIR) + "/tools/devstack/spv/server.js",
                                "--cert",
                                (pkiDir / "server.pem").string(),
                                "--key",
                                (pkiDir / "server.key").string(),
                                "--ca",
                                (pkiDir / "ca.pem").string(),
                                "--mode",
                                mode,
                                "--scenario",
                                scenario.string(),
                                "--log",
                                log.string(),
                                "--exit-with-stdin"};
  std::string line = spawnWithLine(argv, &pid_, &stdinFd_);
  auto at = line.find("\"url\":\"");
  if (at == std::string::npos) throw std::runtime_error("stand-in did not start: " + line);
  // Skips the 7 characters of "url":" so that the value runs from here to the next quote.
  at += 7;
  url_ = line.substr(at, line.find('"', at) - at);
}

StandIn::~StandIn() {
  stopChild(pid_, stdinFd_);
}

TestServer::TestServer(const Options& o) {
  std::vector<std::string> argv{"node", std::string(NORVANE_SOURCE_DIR) + "/tests/spv/session/tls_server.js", "--mode",
                                o.mode};
  auto add = [&](const char* k, const std::string& v) {
    argv.push_back(k);
    argv.push_back(v);
  };
  // Key and certificate fall back to the PKI pair separately.
  add("--key", (o.serverKey.empty() ? o.pkiDir / "server.key" : o.serverKey).string());
  add("--cert", (o.serverCert.empty() ? o.pkiDir / "server.pem" : o.serverCert).string());
  add("--ca", (o.pkiDir / "ca.pem").string());
  if (!o.clientCANames.empty()) add("--client-ca-names", o.clientCANames.string());
  if (o.renegotiateEveryRequest) add("--reneg-every", "1");
  if (o.listBodySize > 0) add("--list-body-size", std::to_string(o.listBodySize));

  // The first line is the port; reading blocks until the server listens.
  std::string line = spawnWithLine(argv, &pid_, &stdinFd_);
  port_ = std::atoi(line.c_str());
  // atoi gives 0 for an empty or non-numeric line, so a failed start ends up here.
  if (port_ <= 0) throw std::runtime_error("test server did not start");
}

TestServer::~TestServer() {
  stopChild(pid_, stdinFd_);
}

}  // namespace norvane::spv::testing
