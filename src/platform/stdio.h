#pragma once

#include <cstddef>
#include <string_view>

namespace quenra::platform {

// Puts the standard streams into the state the protocol needs: raw bytes both ways, and a closed
// reader on standard output reported as a failed write instead of a signal.
void prepareStdio();

// Reads what is available on standard input, up to n bytes: the count, 0 at the end, -1 on failure.
long readStdin(char* buf, size_t n);

// Writes every byte to standard output; false when the stream is closed.
bool writeStdout(std::string_view data);

}  // namespace quenra::platform
