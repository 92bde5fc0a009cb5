#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "core/paths.h"
#include "core/process.h"
#include "core/strings.h"
#include "core/windows.h"

namespace norvane::core {

namespace {

namespace fs = std::filesystem;
using Stream = ProcessOptions::Stream;

// How often a run looks whether its context has ended while it waits.
constexpr DWORD kPollStepMs = 50;

Error startError(const std::string& program, const Error& reason) {
  return Error::wrap("start " + program, reason);
}

std::wstring envValue(const wchar_t* name) {
  DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring v(n, L'\0');
  v.resize(::GetEnvironmentVariableW(name, v.data(), n));
  return v;
}

// A bare name is looked up in PATH only (never the current folder), with
// ".exe" added when it has no extension; a path is taken as it is.
Result<std::wstring> resolveProgram(const std::string& program, bool searchPath) {
  fs::path p = pathFromUtf8(program);
  bool bare = program.find_first_of("/\\:") == std::string::npos;
  if (!bare || !searchPath) return p.wstring();
  std::wstring path = envValue(L"PATH");
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find(L';', start);
    if (end == std::wstring::npos) end = path.size();
    std::wstring dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || !fs::path(dir).is_absolute()) continue;
    for (const wchar_t* ext : {L"", L".exe"}) {
      if (*ext && p.has_extension()) continue;
      fs::path candidate = fs::path(dir) / (p.wstring() + ext);
      std::error_code ec;
      if (fs::is_regular_file(candidate, ec)) return candidate.wstring();
    }
  }
  return fail(Error("not found in PATH"));
}

// The environment block: the entries given, sorted as Windows expects, plus
// this process's SystemRoot and windir unless given (without them many
// programs cannot even load their libraries).
std::wstring environmentBlock(const std::vector<std::string>& env) {
  std::map<std::wstring, std::wstring, decltype([](const std::wstring& a, const std::wstring& b) {
             return ::CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_LESS_THAN;
           })>
      vars;
  for (const auto& e : env) {
    std::wstring w = widen(e);
    auto eq = w.find(L'=', 1);
    if (eq == std::wstring::npos) continue;
    vars.emplace(w.substr(0, eq), w.substr(eq + 1));
  }
  for (const wchar_t* name : {L"SystemRoot", L"windir"}) {
    if (!vars.contains(name)) {
      std::wstring v = envValue(name);
      if (!v.empty()) vars.emplace(name, v);
    }
  }
  std::wstring block;
  for (const auto& [k, v] : vars) {
    block += k;
    block += L'=';
    block += v;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

// A captured stream, read by a thread of its own until the child's end of
// the pipe closes. Shared with that thread, which may outlive the run when
// a program is left running.
struct Capture {
  UniqueHandle read;
  std::string text;
  std::size_t limit = 0;
  std::atomic<bool> done{false};
};

void readCapture(std::shared_ptr<Capture> c) {
  char buf[4096];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(c->read.get(), buf, sizeof buf, &got, nullptr) || got == 0) break;
    if (c->text.size() < c->limit) c->text.append(buf, std::min<std::size_t>(got, c->limit - c->text.size()));
  }
  c->done = true;
}

struct Child {
  UniqueHandle process;
  UniqueHandle job;
  std::shared_ptr<Capture> out, err;
  std::vector<std::thread> readers;
};

Status makePipe(UniqueHandle& readEnd, UniqueHandle& writeEnd) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  if (!::CreatePipe(&r, &w, &sa, 0)) return fail(lastError("pipe"));
  readEnd.reset(r);
  writeEnd.reset(w);
  // Only the child's end is inherited.
  ::SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
  return ok();
}

Result<Child> spawn(const ProcessOptions& opts) {
  if (opts.argv.empty()) return failf("start: no program given");
  const std::string& program = opts.argv[0];
  auto exe = resolveProgram(program, opts.searchPath);
  if (!exe) return fail(startError(program, exe.error()));
  std::vector<std::wstring> wide{*exe};
  for (std::size_t i = 1; i < opts.argv.size(); ++i) wide.push_back(widen(opts.argv[i]));
  std::wstring line = joinCommandLine(wide);
  std::wstring envBlock;
  if (opts.env) envBlock = environmentBlock(*opts.env);

  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  UniqueHandle nul(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                 OPEN_EXISTING, 0, nullptr));
  if (!nul) return fail(lastError("open NUL"));
  Child child;
  UniqueHandle outWrite, errWrite, outRead, errRead;
  if (opts.stdoutMode == Stream::Capture) RETURN_IF_ERROR(makePipe(outRead, outWrite));
  if (opts.stderrMode == Stream::Capture) RETURN_IF_ERROR(makePipe(errRead, errWrite));
  auto target = [&](Stream mode, HANDLE own, HANDLE pipeWrite) {
    switch (mode) {
      case Stream::Inherit:
        return own;
      case Stream::Discard:
        return nul.get();
      case Stream::Capture:
        return pipeWrite;
      case Stream::ToStderr:
        return own;
    }
    return nul.get();
  };
  HANDLE errTarget = target(opts.stderrMode, ::GetStdHandle(STD_ERROR_HANDLE), errWrite.get());
  HANDLE outTarget = opts.stdoutMode == Stream::ToStderr
                         ? errTarget
                         : target(opts.stdoutMode, ::GetStdHandle(STD_OUTPUT_HANDLE), outWrite.get());
  // This process's own streams may be missing (a windowed program) or not
  // inheritable: the child gets NUL instead.
  auto usable = [&](HANDLE h) {
    DWORD flags = 0;
    return h && h != INVALID_HANDLE_VALUE && ::GetHandleInformation(h, &flags) ? h : nul.get();
  };
  errTarget = usable(errTarget);
  outTarget = usable(outTarget);
  for (HANDLE h : {errTarget, outTarget}) ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);

  // Only these handles go to the child, whatever else is inheritable in
  // this process at the moment.
  std::vector<HANDLE> handles{nul.get()};
  for (HANDLE h : {outTarget, errTarget})
    if (std::find(handles.begin(), handles.end(), h) == handles.end()) handles.push_back(h);
  SIZE_T attrSize = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::string attrBuf(attrSize, '\0');
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize))
    return fail(startError(program, lastError("attributes")));
  std::unique_ptr<std::remove_pointer_t<LPPROC_THREAD_ATTRIBUTE_LIST>, decltype(&::DeleteProcThreadAttributeList)>
      attrGuard(attrs, &::DeleteProcThreadAttributeList);
  ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                              handles.size() * sizeof(HANDLE), nullptr, nullptr);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul.get();
  si.StartupInfo.hStdOutput = outTarget;
  si.StartupInfo.hStdError = errTarget;
  si.lpAttributeList = attrs;

  std::wstring cwd = opts.cwd.empty() ? std::wstring() : opts.cwd.wstring();
  if (!cwd.empty()) {
    DWORD attr = ::GetFileAttributesW(cwd.c_str());
    if (attr == INVALID_FILE_ATTRIBUTES || !(attr & FILE_ATTRIBUTE_DIRECTORY))
      return fail(startError(program, lastError("chdir " + pathToUtf8(opts.cwd))));
  }
  PROCESS_INFORMATION pi{};
  DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW | CREATE_SUSPENDED;
  if (!::CreateProcessW(exe->c_str(), line.data(), nullptr, nullptr, TRUE, flags, opts.env ? envBlock.data() : nullptr,
                        cwd.empty() ? nullptr : cwd.c_str(), &si.StartupInfo, &pi))
    return fail(startError(program, lastError("CreateProcess")));
  child.process.reset(pi.hProcess);
  UniqueHandle thread(pi.hThread);

  // A job holds the program and whatever it starts, so that killing it
  // kills them all, and carries the memory limit.
  child.job.reset(::CreateJobObjectW(nullptr, nullptr));
  if (child.job) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    if (opts.memoryLimit > 0) {
      limits.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_PROCESS_MEMORY;
      limits.ProcessMemoryLimit = static_cast<SIZE_T>(opts.memoryLimit);
    }
    if (opts.killOnDone) limits.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    ::SetInformationJobObject(child.job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
    ::AssignProcessToJobObject(child.job.get(), child.process.get());
  }
  ::ResumeThread(thread.get());

  // The parent's copies of the child's ends close now, so that the reads
  // see the end of the streams when the child's close.
  outWrite.reset();
  errWrite.reset();
  auto startReader = [&](std::shared_ptr<Capture>& slot, UniqueHandle& readEnd) {
    if (!readEnd) return;
    slot = std::make_shared<Capture>();
    slot->read = std::move(readEnd);
    slot->limit = opts.maxCapture;
    child.readers.emplace_back(readCapture, slot);
  };
  startReader(child.out, outRead);
  startReader(child.err, errRead);
  return child;
}

bool capturesDone(const Child& c) {
  return (!c.out || c.out->done) && (!c.err || c.err->done);
}

}  // namespace

Result<ProcessOutcome> runProcess(const Context& ctx, const ProcessOptions& opts) {
  ASSIGN_OR_RETURN(Child child, spawn(opts));
  ProcessOutcome out;
  // The streams first, then the exit, as on every platform: a program
  // whose streams stay open is still running.
  bool ended = true;
  while (!capturesDone(child) || ::WaitForSingleObject(child.process.get(), 0) == WAIT_TIMEOUT) {
    if (ctx.done()) {
      ended = false;
      break;
    }
    if (capturesDone(child)) {
      ::WaitForSingleObject(child.process.get(), kPollStepMs);
    } else {
      ::Sleep(kPollStepMs / 5);
    }
  }
  if (!ended) {
    if (!opts.killOnDone) {
      // Its readers finish when it does; nothing is left to collect.
      for (auto& t : child.readers) t.detach();
      out.running = true;
      return out;
    }
    if (child.job) ::TerminateJobObject(child.job.get(), 1);
    ::TerminateProcess(child.process.get(), 1);
    ::WaitForSingleObject(child.process.get(), INFINITE);
    for (auto& t : child.readers) t.join();
    auto e = ctx.err();
    return fail(e ? ErrCanceled : e.error());
  }
  for (auto& t : child.readers) t.join();
  DWORD code = 0;
  ::GetExitCodeProcess(child.process.get(), &code);
  out.exitCode = static_cast<int>(code);
  if (child.out) out.out = std::move(child.out->text);
  if (child.err) out.err = std::move(child.err->text);
  return out;
}

Status startProcess(const ProcessOptions& opts) {
  ProcessOptions o = opts;
  if (o.stdoutMode == Stream::Capture) o.stdoutMode = Stream::Discard;
  if (o.stderrMode == Stream::Capture) o.stderrMode = Stream::Discard;
  o.killOnDone = false;
  ASSIGN_OR_RETURN(Child child, spawn(o));
  return ok();
}

}  // namespace norvane::core
