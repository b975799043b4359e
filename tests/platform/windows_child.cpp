// A small program that the Windows tests start as a child process, standing in for the programs
// that the POSIX tests take from the system (sleep, env, sh). Its output goes to standard output.
//   windows_child args ARG...        each argument as the program received it, one "[ARG]" per line
//   windows_child env NAME...        every environment entry whose name equals NAME in any case
//   windows_child exit CODE          ends with the unsigned 32-bit exit code CODE
//   windows_child sleep MS           writes "pid N", then sleeps
//   windows_child write N            writes N bytes of "0123456789" repeated
//   windows_child spawn-sleeper MS   starts "sleep MS" sharing its output, writes "pid N" of it, exits
//   windows_child console-event E... installs the shutdown signal, delivers the console events E
//                                    (numbers) through the system's own dispatch routine, or
//                                    Ctrl-Break through its console for "console", and runs a slow
//                                    clean shutdown that ends with "clean shutdown done"

#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include "platform/signals.h"
#include "platform/wide_windows.h"

namespace {

using quenra::platform::fromUtf16;

void writeOut(const std::string& text) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

std::vector<std::wstring> arguments() {
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::wstring> out(argv, argv + count);
  LocalFree(argv);
  return out;
}

int printArgs(const std::vector<std::wstring>& args) {
  for (size_t i = 2; i < args.size(); ++i) writeOut("[" + fromUtf16(args[i]) + "]\n");
  return 0;
}

int printEnv(const std::vector<std::wstring>& args) {
  wchar_t* block = GetEnvironmentStringsW();
  for (size_t i = 2; i < args.size(); ++i) {
    for (const wchar_t* p = block; *p != L'\0'; p += std::wcslen(p) + 1) {
      std::wstring_view entry(p);
      size_t eq = entry.find(L'=', 1);
      if (eq == std::wstring_view::npos) continue;
      std::wstring_view name = entry.substr(0, eq);
      if (CompareStringOrdinal(name.data(), static_cast<int>(name.size()), args[i].data(),
                               static_cast<int>(args[i].size()), TRUE) == CSTR_EQUAL) {
        writeOut(fromUtf16(entry) + "\n");
      }
    }
  }
  FreeEnvironmentStringsW(block);
  return 0;
}

int writeBytes(size_t count) {
  std::string text;
  text.reserve(count);
  while (text.size() < count) text += static_cast<char>('0' + text.size() % 10);
  writeOut(text);
  return 0;
}

int spawnSleeper(const std::wstring& ms) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring commandLine = L"\"" + std::wstring(self) + L"\" sleep " + ms;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(self, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) return 2;
  writeOut("pid " + std::to_string(pi.dwProcessId) + "\n");
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return 0;
}

using CtrlRoutine = DWORD(WINAPI*)(void*);
CtrlRoutine ctrlRoutine = nullptr;

// The system delivers a console event by starting a thread at kernel32's CtrlRoutine, which calls
// the registered handlers. For a closed console, a log-off and a shut-down Windows ends the process
// as soon as the handlers have returned; wine's routine does not, so that step is done here.
DWORD WINAPI deliverEvent(void* arg) {
  const auto event = static_cast<DWORD>(reinterpret_cast<uintptr_t>(arg));
  ctrlRoutine(arg);
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    ExitProcess(STATUS_CONTROL_C_EXIT);
  }
  return 0;
}

int consoleEvents(const std::vector<std::wstring>& args) {
  ctrlRoutine = reinterpret_cast<CtrlRoutine>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "CtrlRoutine")));
  if (ctrlRoutine == nullptr) return 3;
  quenra::Context shutdown = quenra::platform::installShutdownSignal();
  for (size_t i = 2; i < args.size(); ++i) {
    if (args[i] == L"console") {
      if (!GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0)) return 5;
    } else {
      auto event = static_cast<uintptr_t>(std::wcstoul(args[i].c_str(), nullptr, 10));
      HANDLE thread = CreateThread(nullptr, 0, deliverEvent, reinterpret_cast<void*>(event), 0, nullptr);
      if (thread == nullptr) return 4;
      CloseHandle(thread);
    }
    if (i == 2) {
      shutdown.wait();
      writeOut("shutdown requested\n");
    }
  }
  // Closing the pools and the session store takes a moment.
  Sleep(300);
  writeOut("clean shutdown done\n");
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace

int main() {
  std::vector<std::wstring> args = arguments();
  if (args.size() < 2) return 64;
  const std::wstring& mode = args[1];
  const std::wstring value = args.size() > 2 ? args[2] : L"";
  if (mode == L"args") return printArgs(args);
  if (mode == L"env") return printEnv(args);
  if (mode == L"exit") ExitProcess(static_cast<UINT>(std::wcstoul(value.c_str(), nullptr, 10)));
  if (mode == L"sleep") {
    writeOut("pid " + std::to_string(GetCurrentProcessId()) + "\n");
    Sleep(static_cast<DWORD>(std::wcstoul(value.c_str(), nullptr, 10)));
    return 0;
  }
  if (mode == L"write") return writeBytes(std::wcstoul(value.c_str(), nullptr, 10));
  if (mode == L"spawn-sleeper") return spawnSleeper(value);
  if (mode == L"console-event") return consoleEvents(args);
  return 64;
}
