/*
 * Converts between UTF-8 and UTF-16 and turns Win32 error codes and open handles into UTF-8 text.
 * Both conversions call the system twice, first for the length and then to fill a string of that
 * size. systemErrorText and finalPathOf pass their wide results through fromUtf16, and fsError
 * builds on systemErrorText.
 */
#include "platform/wide_windows.h"

#include "core/format.h"

namespace quenra::platform {

std::wstring toUtf16(std::string_view text) {
  // The system call treats a length of 0 as an error, so empty text is answered here.
  if (text.empty())
    return std::wstring();
  // The length is explicit, so the size counts no terminator: the two bytes of "é" give 1. With
  // flags 0, invalid bytes become replacement characters instead of failing.
  int size = MultiByteToWideChar(CP_UTF8, 0, text.data(),
                                 static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                      out.data(), size);
  return out;
}

std::string fromUtf16(std::wstring_view text) {
  if (text.empty())
    return std::string();
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(),
                                 static_cast<int>(text.size()), nullptr, 0,
                                 nullptr, nullptr);
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                      out.data(), size, nullptr, nullptr);
  return out;
}

std::string systemErrorText(DWORD code) {
  // The wide form, because the narrow one answers in the ANSI code page, not in
  // UTF-8.
  wchar_t *buffer = nullptr;
  // With ALLOCATE_BUFFER the system stores a pointer to its own memory in buffer, hence the cast
  // and the LocalFree. IGNORE_INSERTS keeps placeholders such as %1 as text, as no arguments are
  // supplied.
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t *>(&buffer), 0, nullptr);
  std::string text = length > 0 ? fromUtf16(std::wstring_view(buffer, length))
                                : "Winapi error #" + std::to_string(code);
  if (buffer != nullptr)
    LocalFree(buffer);
  return std::string(trimSpace(text));
}

DWORD finalPathOf(HANDLE handle, std::string &path) {
  std::wstring buffer(MAX_PATH, L'\0');
  DWORD length = GetFinalPathNameByHandleW(handle, buffer.data(),
                                           static_cast<DWORD>(buffer.size()),
                                           FILE_NAME_NORMALIZED);
  // A buffer that is too small yields the needed length including the terminator, while success
  // excludes it. A 300-character path first gives 301, the buffer grows to 302, and the second
  // call gives 300.
  if (length >= buffer.size()) {
    buffer.resize(length + 1);
    length = GetFinalPathNameByHandleW(handle, buffer.data(),
                                       static_cast<DWORD>(buffer.size()),
                                       FILE_NAME_NORMALIZED);
  }
  if (length == 0)
    return GetLastError();
  buffer.resize(length);
  // Tested first, because a UNC path also matches the shorter prefix below. The eight characters
  // dropped include the separator before the host, so two backslashes are put back.
  if (buffer.rfind(L"\\\\?\\UNC\\", 0) == 0) {
    buffer = L"\\\\" + buffer.substr(8);
  } else if (buffer.rfind(L"\\\\?\\", 0) == 0) {
    buffer = buffer.substr(4);
  }
  path = fromUtf16(buffer);
  return 0;
}

FsError fsError(std::string_view op, std::string_view path, DWORD code) {
  FsError err;
  // Other codes keep the default kind. A sharing violation counts as refused access: the file
  // exists, but another open handle excludes this one.
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
    err.kind = FsErrorKind::NotFound;
  } else if (code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION) {
    err.kind = FsErrorKind::PermissionDenied;
  }
  err.text = std::string(op) + " " + std::string(path) + ": " + systemErrorText(code);
  return err;
}

} // namespace quenra::platform
