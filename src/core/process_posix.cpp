#include "core/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/fd.h"

extern char** environ;

namespace norvane::core {

namespace {

using Stream = ProcessOptions::Stream;

// How often a run looks whether its context has ended while it waits.
constexpr auto kPollStep = std::chrono::milliseconds(50);

Status makePipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return failf("pipe: {}", std::strerror(errno));
  readEnd = UniqueFd(p[0]);
  writeEnd = UniqueFd(p[1]);
  return ok();
}

Error startError(const std::string& program, const std::string& reason) {
  return Error::wrap("start " + program, Error(reason));
}

// Collects the exits of programs left running, so that none stays a zombie;
// one thread for all of them, alive for the rest of the process.
class Reaper {
 public:
  static Reaper& instance() {
    // Never destroyed: its thread outlives static destruction.
    static auto* r = new Reaper();
    return *r;
  }

  void add(pid_t pid) {
    {
      std::lock_guard lk(mu_);
      pids_.push_back(pid);
    }
    cv_.notify_one();
  }

 private:
  Reaper() {
    std::thread([this] { loop(); }).detach();
  }

  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [this] { return !pids_.empty(); });
      std::erase_if(pids_, [](pid_t pid) {
        int status = 0;
        pid_t w = ::waitpid(pid, &status, WNOHANG);
        return w == pid || (w < 0 && errno != EINTR);
      });
      if (!pids_.empty()) cv_.wait_for(lk, std::chrono::milliseconds(200));
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<pid_t> pids_;
};

// The parent's ends of a started child.
struct Child {
  pid_t pid = -1;
  UniqueFd out;  // captured stdout, when asked
  UniqueFd err;  // captured stderr, when asked
};

// Where the child's stream goes: -1 to leave it, else the descriptor to put
// in its place.
int streamTarget(Stream mode, int devnull, int pipeWrite) {
  switch (mode) {
    case Stream::Inherit:
      return -1;
    case Stream::Discard:
      return devnull;
    case Stream::Capture:
      return pipeWrite;
    case Stream::ToStderr:
      return -1;
  }
  return -1;
}

// What the child reports through the status pipe when it cannot exec.
struct ExecFailure {
  int stage;  // 0 chdir, 1 exec
  int err;
};

[[noreturn]] void childExec(const ProcessOptions& opts, char* const* av, char* const* ev, const char* cwd, int devnull,
                            int outTarget, int errTarget, int statusFd) {
  // Only async-signal-safe calls from here to exec.
  ::dup2(devnull, 0);
  if (errTarget >= 0) ::dup2(errTarget, 2);
  if (opts.stdoutMode == Stream::ToStderr) {
    ::dup2(2, 1);
  } else if (outTarget >= 0) {
    ::dup2(outTarget, 1);
  }
  if (opts.memoryLimit > 0) {
    struct rlimit rl = {rlim_t(opts.memoryLimit), rlim_t(opts.memoryLimit)};
    ::setrlimit(RLIMIT_AS, &rl);
  }
  ExecFailure f{0, 0};
  if (cwd && ::chdir(cwd) != 0) {
    f.err = errno;
  } else {
    if (opts.searchPath) {
      ::execvpe(av[0], av, ev);
    } else {
      ::execve(av[0], av, ev);
    }
    f = {1, errno};
  }
  ssize_t ignored = ::write(statusFd, &f, sizeof f);
  (void)ignored;  // nothing is left to tell if even this fails
  ::_exit(127);
}

Result<Child> spawn(const ProcessOptions& opts) {
  if (opts.argv.empty()) return failf("start: no program given");
  const std::string& program = opts.argv[0];
  std::vector<char*> av;
  av.reserve(opts.argv.size() + 1);
  for (const auto& a : opts.argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  std::vector<char*> evOwn;
  if (opts.env) {
    evOwn.reserve(opts.env->size() + 1);
    for (const auto& e : *opts.env) evOwn.push_back(const_cast<char*>(e.c_str()));
    evOwn.push_back(nullptr);
  }
  char* const* ev = opts.env ? evOwn.data() : environ;
  std::string cwd = opts.cwd.string();

  UniqueFd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devnull) return failf("open /dev/null: {}", std::strerror(errno));
  Child child;
  UniqueFd outWrite, errWrite, statusRead, statusWrite;
  if (opts.stdoutMode == Stream::Capture) RETURN_IF_ERROR(makePipe(child.out, outWrite));
  if (opts.stderrMode == Stream::Capture) RETURN_IF_ERROR(makePipe(child.err, errWrite));
  RETURN_IF_ERROR(makePipe(statusRead, statusWrite));
  int outTarget = streamTarget(opts.stdoutMode, devnull.get(), outWrite.get());
  int errTarget = streamTarget(opts.stderrMode, devnull.get(), errWrite.get());

  child.pid = ::fork();
  if (child.pid < 0) return fail(startError(program, std::strerror(errno)));
  if (child.pid == 0) {
    childExec(opts, av.data(), ev, cwd.empty() ? nullptr : cwd.c_str(), devnull.get(), outTarget, errTarget,
              statusWrite.get());
  }
  statusWrite.reset();
  outWrite.reset();
  errWrite.reset();

  // The status pipe closes on a successful exec; a report means none came.
  ExecFailure f{};
  ssize_t n;
  do {
    n = ::read(statusRead.get(), &f, sizeof f);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof f)) {
    int status = 0;
    while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (f.stage == 0) return fail(startError(program, "chdir " + cwd + ": " + std::strerror(f.err)));
    return fail(startError(program, std::strerror(f.err)));
  }
  return child;
}

// Reads the captured streams until both close or the context ends; false
// when it ended first.
bool drain(const Context& ctx, Child& child, ProcessOutcome& out, std::size_t limit) {
  char buf[4096];
  for (;;) {
    std::vector<pollfd> fds;
    if (child.out) fds.push_back({child.out.get(), POLLIN, 0});
    if (child.err) fds.push_back({child.err.get(), POLLIN, 0});
    if (fds.empty()) return true;
    if (ctx.done()) return false;
    int r = ::poll(fds.data(), fds.size(), static_cast<int>(kPollStep.count()));
    if (r <= 0) continue;  // a timeout or EINTR: look at the context again
    for (auto& p : fds) {
      if (p.revents == 0) continue;
      bool isOut = child.out && p.fd == child.out.get();
      std::string& text = isOut ? out.out : out.err;
      ssize_t n = ::read(p.fd, buf, sizeof buf);
      if (n > 0) {
        if (text.size() < limit) text.append(buf, std::min<std::size_t>(std::size_t(n), limit - text.size()));
      } else if (n == 0 || errno != EINTR) {
        (isOut ? child.out : child.err).reset();  // end of stream
      }
    }
  }
}

// Waits for the child's exit; false when the context ended first.
Result<bool> waitExit(const Context& ctx, pid_t pid, int& status) {
  for (;;) {
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) return true;
    if (w < 0 && errno != EINTR) return failf("waitpid: {}", std::strerror(errno));
    if (w == 0 && ctx.waitFor(kPollStep)) return false;
  }
}

}  // namespace

Result<ProcessOutcome> runProcess(const Context& ctx, const ProcessOptions& opts) {
  ASSIGN_OR_RETURN(Child child, spawn(opts));
  ProcessOutcome out;
  int status = 0;
  bool ended = drain(ctx, child, out, opts.maxCapture);
  if (ended) {
    ASSIGN_OR_RETURN(ended, waitExit(ctx, child.pid, status));
  }
  if (!ended) {
    child.out.reset();
    child.err.reset();
    if (!opts.killOnDone) {
      Reaper::instance().add(child.pid);
      out.running = true;
      return out;
    }
    ::kill(child.pid, SIGKILL);
    while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
    auto e = ctx.err();
    return fail(e ? ErrCanceled : e.error());
  }
  if (WIFEXITED(status)) out.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) out.signal = WTERMSIG(status);
  return out;
}

Status startProcess(const ProcessOptions& opts) {
  ProcessOptions o = opts;
  if (o.stdoutMode == Stream::Capture) o.stdoutMode = Stream::Discard;
  if (o.stderrMode == Stream::Capture) o.stderrMode = Stream::Discard;
  ASSIGN_OR_RETURN(Child child, spawn(o));
  Reaper::instance().add(child.pid);
  return ok();
}

}  // namespace norvane::core
