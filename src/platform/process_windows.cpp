#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <cwchar>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/format.h"
#include "core/path_rules.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/process_state.h"
#include "platform/wide_windows.h"

namespace quenra::platform {

namespace {

void closeHandle(HANDLE& h) {
  if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  h = nullptr;
}

// Handles of one spawn, closed on every way out.
struct SpawnHandles {
  HANDLE outRead = nullptr, outWrite = nullptr;
  HANDLE errRead = nullptr, errWrite = nullptr;
  HANDLE nul = nullptr;
  ~SpawnHandles() {
    closeHandle(outRead);
    closeHandle(outWrite);
    closeHandle(errRead);
    closeHandle(errWrite);
    closeHandle(nul);
  }
};

bool equalsIgnoreCase(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() &&
         CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
             CSTR_EQUAL;
}

// The inherited environment with the extra variables replacing entries of the same name (names
// compare without regard to case on Windows), as a double-NUL-terminated block.
std::wstring buildEnvironmentBlock(const std::map<std::string, std::string>& extra) {
  std::vector<std::wstring> names;
  for (const auto& [name, value] : extra) names.push_back(toUtf16(name));
  std::wstring block;
  wchar_t* env = GetEnvironmentStringsW();
  for (const wchar_t* p = env; p != nullptr && *p != L'\0'; p += std::wcslen(p) + 1) {
    std::wstring_view entry(p);
    // Entries such as "=C:=C:\dir" start with '='; their name is everything up to the second '='.
    size_t eq = entry.find(L'=', 1);
    std::wstring_view name = entry.substr(0, eq);
    bool replaced = false;
    for (const auto& n : names) replaced = replaced || equalsIgnoreCase(n, name);
    if (replaced) continue;
    block.append(entry);
    block.push_back(L'\0');
  }
  if (env != nullptr) FreeEnvironmentStringsW(env);
  for (const auto& [name, value] : extra) {
    block += toUtf16(name + "=" + value);
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

std::string quotedCommandLine(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& arg : argv) {
    if (!line.empty()) line += ' ';
    line += quoteWindowsArg(arg);
  }
  return line;
}

bool hasPathSeparator(std::string_view name) { return name.find_first_of("\\/:") != std::string_view::npos; }

bool isFile(const std::wstring& path) {
  DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The name itself when it already carries one of the executable extensions, else the name with each
// extension of PATHEXT in turn.
std::optional<std::string> findWithExtensions(const std::string& base) {
  std::string pathext = getEnv("PATHEXT");
  if (pathext.empty()) pathext = ".COM;.EXE;.BAT;.CMD";
  std::vector<std::string> exts;
  for (const auto& e : splitPathList(pathext)) {
    if (!e.empty()) exts.push_back(toLower(e));
  }
  std::string lower = toLower(base);
  for (const auto& e : exts) {
    if (lower.size() > e.size() && lower.ends_with(e) && isFile(toUtf16(base))) return base;
  }
  for (const auto& e : exts) {
    std::string candidate = base + e;
    if (isFile(toUtf16(candidate))) return candidate;
  }
  return std::nullopt;
}

}  // namespace

struct Process::Impl : ProcessState {
  HANDLE process = nullptr;
  // Every process of the tree belongs to this job, also one whose parent has ended, which
  // taskkill's walk along parent links cannot find. Null when the system refused the job.
  HANDLE job = nullptr;
  DWORD pid = 0;
  std::chrono::milliseconds grace{0};
  OutputSink sinks[2];
  HANDLE streams[2] = {nullptr, nullptr};
  std::atomic<bool> stopReading{false};

  std::thread readers[2];
  // Real handles of the reader threads (std::thread's native handle is not one everywhere), set by
  // each reader before its first read, so that a blocked read can be cancelled.
  std::atomic<HANDLE> readerHandles[2] = {nullptr, nullptr};
  std::thread waiter;

  // Serialises kills with the end of the wait. The process handle stays open until the object goes,
  // which keeps the process id from being reused while a kill may still name it.
  std::mutex killMu;
  bool collected = false;

  ~Impl() {
    closeHandle(streams[0]);
    closeHandle(streams[1]);
    for (auto& h : readerHandles) {
      if (HANDLE t = h.exchange(nullptr)) CloseHandle(t);
    }
    closeHandle(process);
    closeHandle(job);
  }

  void readStream(int index) {
    HANDLE self = nullptr;
    if (DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0, FALSE,
                        DUPLICATE_SAME_ACCESS)) {
      readerHandles[index].store(self);
    }
    std::vector<char> buf(64 * 1024);
    while (!stopReading.load()) {
      DWORD got = 0;
      // A broken pipe (every writer gone) ends the stream; so does a read cancelled by the waiter.
      if (!ReadFile(streams[index], buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr)) break;
      if (got == 0 || stopReading.load()) continue;
      if (sinks[index]) sinks[index](std::string_view(buf.data(), got));
    }
    streamClosed();
  }

  KillResult killWithTaskkill();

  void waitForExit() {
    DWORD waited = WaitForSingleObject(process, INFINITE);
    DWORD waitErr = waited == WAIT_OBJECT_0 ? 0 : GetLastError();
    DWORD code = 0;
    if (waitErr == 0 && !GetExitCodeProcess(process, &code)) waitErr = GetLastError();

    bool cutOff = !streamsClosedWithin(grace);
    if (cutOff) {
      stopReading.store(true);
      // A background child still holds the pipes: interrupt the blocked reads until both readers
      // have noticed.
      while (!streamsClosedWithin(std::chrono::milliseconds(0))) {
        for (auto& h : readerHandles) {
          if (HANDLE t = h.load()) CancelSynchronousIo(t);
        }
        streamsClosedWithin(std::chrono::milliseconds(10));
      }
    }
    for (auto& r : readers) r.join();
    {
      std::lock_guard lock(killMu);
      collected = true;
    }

    ProcessExit exit;
    if (waitErr != 0) {
      exit.error = Error::plain("wait: " + systemErrorText(waitErr));
    } else {
      exit.hasState = true;
      exit.exitCode = static_cast<int64_t>(code);  // unsigned 32-bit status, kept positive
    }
    exit.outputCutOff = cutOff;
    finish(std::move(exit));
  }
};

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Process::~Process() {
  if (!impl_) return;
  if (!finished()) killTree();
  if (impl_->waiter.joinable()) impl_->waiter.join();
}

int64_t Process::pid() const { return impl_->pid; }

bool Process::finished() const { return impl_->finished(); }

ProcessExit Process::wait() { return impl_->waitResult(); }

bool Process::waitUntil(const Context& ctx) { return impl_->waitResultUntil(ctx); }

KillResult Process::killTree() {
  std::lock_guard lock(impl_->killMu);
  if (impl_->collected) return {KillOutcome::AlreadyFinished, std::nullopt};
  KillResult result = impl_->killWithTaskkill();
  // Whatever taskkill found, the job still holds the members it could not reach.
  if (impl_->job != nullptr) TerminateJobObject(impl_->job, 1);
  return result;
}

KillResult Process::Impl::killWithTaskkill() {
  // taskkill /T follows the parent links from the process down, so the tree goes with it.
  std::mutex outMu;
  std::string output;
  ProcessOptions kill;
  kill.argv = {"taskkill", "/T", "/F", "/PID", std::to_string(pid)};
  auto collect = [&](std::string_view bytes) {
    std::lock_guard l(outMu);
    output.append(bytes);
  };
  kill.stdoutSink = collect;
  kill.stderrSink = collect;
  std::optional<Error> taskkillErr;
  if (auto taskkill = Process::start(std::move(kill)); taskkill) {
    ProcessExit exit = (*taskkill)->wait();
    if (exit.hasState && exit.exitCode == 0) return {KillOutcome::Killed, std::nullopt};
    if (!exit.hasState) taskkillErr = exit.error;
  } else {
    taskkillErr = taskkill.error();
  }

  if (TerminateProcess(process, 1)) return {KillOutcome::Killed, std::nullopt};
  DWORD code = 0;
  if (GetExitCodeProcess(process, &code) && code != STILL_ACTIVE) {
    return {KillOutcome::AlreadyFinished, std::nullopt};
  }
  std::lock_guard l(outMu);
  std::string text(trimSpace(output));
  if (!text.empty()) return {KillOutcome::Failed, Error::plain(text)};
  if (taskkillErr) return {KillOutcome::Failed, *taskkillErr};
  return {KillOutcome::Failed, Error::plain("taskkill failed")};
}

Result<std::unique_ptr<Process>> Process::start(ProcessOptions options) {
  if (options.argv.empty() || options.argv[0].empty()) return fail(Error::plain("exec: no command"));
  if (auto err = checkOptionsText(options)) return fail(*err);
  // CreateProcessW adds no extension to the program it is given, so a name with a path goes
  // through PATHEXT as well: "C:\tools\uv" starts "C:\tools\uv.exe".
  std::string program = options.argv[0];
  if (auto found = lookPath(program)) {
    program = *found;
  } else if (!hasPathSeparator(program)) {
    return fail(Error::plain("exec: " + quote(program) + ": executable file not found in %PATH%"));
  }

  SpawnHandles h;
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  if (!CreatePipe(&h.outRead, &h.outWrite, &inherit, 0) || !CreatePipe(&h.errRead, &h.errWrite, &inherit, 0)) {
    return fail(Error::plain("pipe: " + systemErrorText(GetLastError())));
  }
  SetHandleInformation(h.outRead, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(h.errRead, HANDLE_FLAG_INHERIT, 0);
  h.nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
  if (h.nul == INVALID_HANDLE_VALUE) {
    h.nul = nullptr;
    return fail(Error::plain("open NUL: " + systemErrorText(GetLastError())));
  }

  // Only these three handles are inherited, so concurrent spawns never leak pipe ends into each
  // other's children (which would keep pipes open past a command's end).
  HANDLE inherited[3] = {h.nul, h.outWrite, h.errWrite};
  SIZE_T attrSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<char> attrBuf(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize)) {
    return fail(Error::plain("spawn: " + systemErrorText(GetLastError())));
  }
  struct AttrGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~AttrGuard() { DeleteProcThreadAttributeList(list); }
  } attrGuard{attrs};
  if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof(inherited), nullptr,
                                 nullptr)) {
    return fail(Error::plain("spawn: " + systemErrorText(GetLastError())));
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof(si);
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = h.nul;
  si.StartupInfo.hStdOutput = h.outWrite;
  si.StartupInfo.hStdError = h.errWrite;
  si.lpAttributeList = attrs;

  // A raw command line goes to the program exactly as given: the interpreter alone parses it.
  std::wstring commandLine =
      toUtf16(options.rawCommandLine.empty() ? quotedCommandLine(options.argv) : options.rawCommandLine);
  std::wstring application = toUtf16(program);
  std::wstring workingDir = toUtf16(options.workingDir);
  std::wstring envBlock;
  if (!options.extraEnv.empty()) envBlock = buildEnvironmentBlock(options.extraEnv);

  // Started suspended so that it joins its job before it can start anything of its own.
  DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW | CREATE_SUSPENDED;
  PROCESS_INFORMATION pi{};
  BOOL ok = CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags,
                           envBlock.empty() ? nullptr : envBlock.data(),
                           workingDir.empty() ? nullptr : workingDir.c_str(), &si.StartupInfo, &pi);
  if (!ok) return fail(Error::plain("exec: " + program + ": " + systemErrorText(GetLastError())));
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job != nullptr && !AssignProcessToJobObject(job, pi.hProcess)) closeHandle(job);
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);
  closeHandle(h.outWrite);
  closeHandle(h.errWrite);
  closeHandle(h.nul);

  auto impl = std::make_unique<Impl>();
  impl->process = pi.hProcess;
  impl->job = job;
  impl->pid = pi.dwProcessId;
  impl->grace = options.outputGrace;
  impl->sinks[0] = std::move(options.stdoutSink);
  impl->sinks[1] = std::move(options.stderrSink);
  impl->streams[0] = std::exchange(h.outRead, nullptr);
  impl->streams[1] = std::exchange(h.errRead, nullptr);
  Impl* raw = impl.get();
  try {
    raw->readers[0] = std::thread([raw] { raw->readStream(0); });
    raw->readers[1] = std::thread([raw] { raw->readStream(1); });
    raw->waiter = std::thread([raw] { raw->waitForExit(); });
  } catch (const std::system_error& e) {
    // Without its threads the tree must not run unwatched: end it, and the readers that did start
    // end with its pipes.
    raw->killWithTaskkill();
    if (raw->job != nullptr) TerminateJobObject(raw->job, 1);
    WaitForSingleObject(raw->process, INFINITE);
    for (auto& r : raw->readers) {
      if (r.joinable()) r.join();
    }
    return fail(Error::plain(std::string("start thread: ") + e.what()));
  }
  return std::unique_ptr<Process>(new Process(std::move(impl)));
}

ProcessOptions shellProcess(std::string_view command, bool /*login*/) {
  std::string interpreter = getEnv("COMSPEC");
  if (interpreter.empty()) interpreter = "cmd.exe";
  ProcessOptions options;
  options.argv = {interpreter};
  options.rawCommandLine = buildWindowsShellCmdLine(interpreter, "/c", command);
  return options;
}

std::optional<std::string> lookPath(std::string_view name) {
  if (name.empty()) return std::nullopt;
  std::string n(name);
  if (hasPathSeparator(n)) return findWithExtensions(n);
  for (const auto& dir : splitPathList(getEnv("PATH"))) {
    // Only absolute entries: a relative one (".", "bin", or "C:bin", relative to the current
    // directory of drive C:) would pick up programs from the current directory.
    if (!isAbsolutePathWindows(dir)) continue;
    std::string base = dir;
    if (base.back() != '\\' && base.back() != '/') base += '\\';
    base += n;
    if (auto found = findWithExtensions(base)) return found;
  }
  return std::nullopt;
}

}  // namespace quenra::platform
