// The single-instance lock on Windows: a named mutex says that an instance
// runs, and a named pipe takes the later launches. Both are made with a
// security descriptor that grants this user alone, and both carry the user's
// SID in their names, so that nobody else can hold them in our place; the
// pipe refuses remote clients. They vanish with the process that made them:
// a crashed run leaves nothing behind.

#include <chrono>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/windows.h"
#include "shell/single_instance.h"
#include "shell/user_sid_windows.h"

namespace norvane::shell {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

const core::Error ErrHandOff = core::Error::sentinel("hand-off to the running instance failed");

struct SingleInstance::Impl {
  core::UniqueHandle mutex;
  core::UniqueHandle pipe;
  core::UniqueHandle stop;  // manual-reset event that ends the listener
};

SingleInstance::SingleInstance() : impl_(std::make_unique<Impl>()) {}

namespace {

constexpr std::size_t kMaxMessage = 1 << 20;
constexpr DWORD kPipeBuffer = 64 * 1024;

DWORD millisLeft(Clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  return left > 0 ? static_cast<DWORD>(left) : 0;
}

// One overlapped read or write on `h`, waited for until `until` (or until
// `stop` is set); a transfer still pending then is cancelled. The count
// moved, or nothing on failure, end of stream, time-out or stop.
std::optional<DWORD> transfer(HANDLE h, bool write, void* buf, DWORD size, Clock::time_point until, HANDLE stop) {
  core::UniqueHandle done(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!done) return std::nullopt;
  OVERLAPPED ov{};
  ov.hEvent = done.get();
  DWORD n = 0;
  BOOL ok = write ? ::WriteFile(h, buf, size, &n, &ov) : ::ReadFile(h, buf, size, &n, &ov);
  if (!ok && ::GetLastError() != ERROR_IO_PENDING) return std::nullopt;
  HANDLE waits[2] = {done.get(), stop};
  DWORD w = ::WaitForMultipleObjects(stop ? 2 : 1, waits, FALSE, millisLeft(until));
  if (w != WAIT_OBJECT_0) ::CancelIoEx(h, &ov);
  if (!::GetOverlappedResult(h, &ov, &n, TRUE) || w != WAIT_OBJECT_0) return std::nullopt;
  return n;
}

bool writeAll(HANDLE h, std::string_view data, Clock::time_point until, HANDLE stop) {
  while (!data.empty()) {
    auto n = transfer(h, true, const_cast<char*>(data.data()), static_cast<DWORD>(data.size()), until, stop);
    if (!n || *n == 0) return false;
    data.remove_prefix(*n);
  }
  return true;
}

// Reads up to the first line break (not kept), the end of the stream, or
// the limit; nothing when the time is up first or nothing came.
std::optional<std::string> readLine(HANDLE h, Clock::time_point until, HANDLE stop) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = transfer(h, false, buf, sizeof buf, until, stop);
    if (!n) {
      // The other end closed: what came is the whole message.
      if (::GetLastError() == ERROR_BROKEN_PIPE && !out.empty()) return out;
      return std::nullopt;
    }
    out.append(buf, *n);
    if (auto nl = out.find('\n'); nl != std::string::npos) {
      out.resize(nl);
      return out;
    }
    if (out.size() > kMaxMessage) return std::nullopt;
  }
}

struct Names {
  std::wstring mutex;
  std::wstring pipe;
};

core::Result<Names> namesFor(const std::string& id, const std::wstring& sid) {
  std::wstring base = core::widen(id) + L"-" + sid;
  // Our names are plain; a backslash would reach into another namespace.
  if (id.empty() || id.find_first_of("\\/") != std::string::npos) return core::failf("invalid instance name {}", id);
  // Global: the pipe's names are the machine's, so the lock is too; a user
  // signed in twice still has one instance.
  return Names{L"Global\\" + base, L"\\\\.\\pipe\\" + base};
}

// Hands the launch to the instance behind `pipeName`. Not there yet (it is
// still starting, or it ended a moment ago): `gone`.
enum class Sent { Done, Gone, Failed };

Sent sendLaunch(const std::wstring& pipeName, const std::wstring& sid, const LaunchRequest& launch,
                Clock::time_point until, core::Error& err) {
  core::UniqueHandle h;
  for (;;) {
    // Identification only: a server that is not ours cannot act as us.
    h.reset(::CreateFileW(pipeName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                          FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (h) break;
    DWORD e = ::GetLastError();
    if (e == ERROR_FILE_NOT_FOUND) return Sent::Gone;
    if (e != ERROR_PIPE_BUSY || Clock::now() >= until) {
      err = core::windowsError("another instance is running but does not answer", e);
      return Sent::Failed;
    }
    ::WaitNamedPipeW(pipeName.c_str(), std::max<DWORD>(1, std::min<DWORD>(millisLeft(until), 1000)));
  }
  ULONG server = 0;
  if (!::GetNamedPipeServerProcessId(h.get(), &server) || processUserSid(server) != sid) {
    err = core::Error("the single-instance pipe belongs to another user");
    return Sent::Failed;
  }
  // The running instance brings its window to the front for this launch.
  ::AllowSetForegroundWindow(server);
  json msg{{"args", launch.args}, {"cwd", launch.cwd}};
  auto deadline = Clock::now() + std::chrono::seconds(10);
  std::optional<std::string> reply;
  if (writeAll(h.get(), msg.dump(-1, ' ', false, json::error_handler_t::replace) + "\n", deadline, nullptr))
    reply = readLine(h.get(), deadline, nullptr);
  if (reply && reply->rfind("ok", 0) == 0) return Sent::Done;
  err = core::Error("the running instance did not accept the launch");
  return Sent::Failed;
}

std::optional<LaunchRequest> parseLaunch(const std::optional<std::string>& text) {
  json msg = text ? json::parse(*text, nullptr, false) : json();
  if (!msg.is_object() || !msg.contains("args") || !msg["args"].is_array() || !msg.contains("cwd") ||
      !msg["cwd"].is_string())
    return std::nullopt;
  LaunchRequest launch;
  for (const auto& a : msg["args"]) {
    if (!a.is_string()) return std::nullopt;
    launch.args.push_back(a.get<std::string>());
  }
  launch.cwd = msg["cwd"].get<std::string>();
  return launch;
}

}  // namespace

core::Result<fs::path> SingleInstance::RuntimeDir(const fs::path&) {
  return fs::path();
}

core::Result<std::unique_ptr<SingleInstance>> SingleInstance::Acquire(const std::string& id,
                                                                      const LaunchRequest& launch, const fs::path&) {
  return AcquireIn({}, id, launch);
}

core::Result<std::unique_ptr<SingleInstance>> SingleInstance::AcquireIn(const fs::path&, const std::string& id,
                                                                        const LaunchRequest& launch) {
  ASSIGN_OR_RETURN(std::wstring sid, currentUserSid());
  ASSIGN_OR_RETURN(Names names, namesFor(id, sid));
  ASSIGN_OR_RETURN(OwnerOnly sd, ownerOnlySecurity(sid));

  auto until = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    core::UniqueHandle mutex(::CreateMutexW(sd.attributes(), FALSE, names.mutex.c_str()));
    DWORD e = ::GetLastError();
    if (!mutex) {
      if (e == ERROR_ACCESS_DENIED) return core::failf("the single-instance lock {} is held by another user", id);
      return core::fail(core::windowsError("create the single-instance lock", e));
    }
    if (e != ERROR_ALREADY_EXISTS) {
      // Ours: the pipe's first instance must be ours too.
      core::UniqueHandle pipe(::CreateNamedPipeW(
          names.pipe.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
          PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, kPipeBuffer, kPipeBuffer, 0,
          sd.attributes()));
      if (!pipe) return core::fail(core::lastError("create the single-instance pipe"));
      std::unique_ptr<SingleInstance> si(new SingleInstance());
      si->socketPath_ = fs::path(names.pipe);
      si->impl_->mutex = std::move(mutex);
      si->impl_->pipe = std::move(pipe);
      si->impl_->stop.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
      return si;
    }
    core::Error err("");
    switch (sendLaunch(names.pipe, sid, launch, until, err)) {
      case Sent::Done:
        return nullptr;
      case Sent::Failed:
        return core::fail(core::Error::withCause(err.text(), ErrHandOff));
      case Sent::Gone:
        break;
    }
    // The running instance is starting (no pipe yet) or has just ended:
    // let go of the lock and ask again.
    mutex.reset();
    if (Clock::now() >= until)
      return core::fail(core::Error::withCause("another instance is running but does not answer", ErrHandOff));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void SingleInstance::Listen(std::function<void(LaunchRequest)> fn) {
  if (thread_.joinable() || !impl_->pipe) return;
  onLaunch_ = std::move(fn);
  thread_ = std::thread([this] { serve(); });
}

void SingleInstance::serve() {
  HANDLE pipe = impl_->pipe.get(), stop = impl_->stop.get();
  core::UniqueHandle connected(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  auto sid = currentUserSid();
  if (!connected || !sid) return;
  for (;;) {
    OVERLAPPED ov{};
    ov.hEvent = connected.get();
    ::ResetEvent(connected.get());
    if (!::ConnectNamedPipe(pipe, &ov)) {
      DWORD e = ::GetLastError();
      if (e == ERROR_IO_PENDING) {
        HANDLE waits[2] = {connected.get(), stop};
        if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
          ::CancelIoEx(pipe, &ov);
          DWORD n;
          ::GetOverlappedResult(pipe, &ov, &n, TRUE);
          return;
        }
        DWORD n;
        if (!::GetOverlappedResult(pipe, &ov, &n, FALSE)) {
          ::DisconnectNamedPipe(pipe);
          continue;
        }
      } else if (e != ERROR_PIPE_CONNECTED) {
        // A client that left at once; anything else would repeat itself.
        ::DisconnectNamedPipe(pipe);
        if (::WaitForSingleObject(stop, 50) == WAIT_OBJECT_0) return;
        continue;
      }
    }
    // The descriptor admits this user only; the client's own account is
    // checked as well, as a Unix socket's peer is.
    ULONG client = 0;
    std::optional<LaunchRequest> launch;
    if (::GetNamedPipeClientProcessId(pipe, &client) && processUserSid(client) == *sid) {
      auto deadline = Clock::now() + std::chrono::seconds(5);
      launch = parseLaunch(readLine(pipe, deadline, stop));
      if (writeAll(pipe, launch ? "ok\n" : "bad request\n", deadline, stop)) {
        // Disconnecting drops what the client has not read yet: wait for
        // it to close its end first.
        char c;
        transfer(pipe, false, &c, 1, Clock::now() + std::chrono::seconds(2), stop);
      }
    }
    ::DisconnectNamedPipe(pipe);
    if (::WaitForSingleObject(stop, 0) == WAIT_OBJECT_0) return;
    if (launch && onLaunch_) {
      try {
        onLaunch_(std::move(*launch));
      } catch (...) {  // NOLINT(bugprone-empty-catch)
        // A failing handler loses this one launch; the listener keeps serving.
      }
    }
  }
}

void SingleInstance::Close() {
  if (impl_->stop) ::SetEvent(impl_->stop.get());
  if (thread_.joinable()) thread_.join();
  impl_->pipe.reset();
  impl_->mutex.reset();
}

SingleInstance::~SingleInstance() {
  Close();
}

}  // namespace norvane::shell
