#pragma once

// Helpers shared by the Windows implementations: the system's UTF-16 text to
// and from our UTF-8, and the readable text of a Win32 error code.

#include <windows.h>

#include <string>
#include <string_view>

#include "platform/fs.h"

namespace quenra::platform {

std::wstring toUtf16(std::string_view text);
std::string fromUtf16(std::wstring_view text);

// The system's message for a Win32 error code, without the line break it ends
// with; "Winapi error
// #<code>" when the system has none.
std::string systemErrorText(DWORD code);

// The final path of an open file or directory, without the "\\?\" prefix the
// system puts in front of it ("\\?\C:\x" becomes "C:\x", "\\?\UNC\host\share"
// becomes "\\host\share"). Returns 0, or the error code of the failed query.
DWORD finalPathOf(HANDLE handle, std::string &path);

// A path separator of Windows: the backslash or the slash.
inline bool isPathSeparator(char c) { return c == '\\' || c == '/'; }

// The file-system error of a failed call: "<op> <path>: <system text>", with the kind a missing
// file or a refused access has.
FsError fsError(std::string_view op, std::string_view path, DWORD code);

} // namespace quenra::platform
