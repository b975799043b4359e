#!/usr/bin/env bash
# Compiles the Windows build's sources with the MinGW cross compiler (syntax and types only, no
# linking), so that *_windows.cpp files, which are never built on this machine, stay compilable.
#   scripts/check-windows.sh
# Prints one line per file and stops at the first file that does not compile.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
CXX=x86_64-w64-mingw32-g++-posix
if ! command -v "$CXX" >/dev/null; then
  echo "check-windows: $CXX is missing (scripts/install-deps.sh installs it)" >&2
  exit 1
fi

DIRS=(core platform config net mcp exec files db docs web redis ssh app ai advisor)

# Files that cannot be checked here, as [file]="reason". None at present: the Debian headers of
# libpq, MariaDB Connector/C, SQLite, RE2, libcurl, libssh and libpg_query all work for MinGW.
declare -A SKIP=(
)

# The cross compiler must not see the host's /usr/include as a whole (glibc's headers would replace
# MinGW's), so only the header-only and library header folders the sources use are linked into a
# folder of their own.
INCLUDE_DIR="$(mktemp -d)"
trap 'rm -rf "$INCLUDE_DIR"' EXIT
for header in nlohmann tl valijson CLI re2 libssh pg_query.h sqlite3.h sqlite3ext.h; do
  [ -e "/usr/include/$header" ] && ln -s "/usr/include/$header" "$INCLUDE_DIR/$header"
done
[ -d /usr/include/x86_64-linux-gnu/curl ] && ln -s /usr/include/x86_64-linux-gnu/curl "$INCLUDE_DIR/curl"
# OpenSSL's headers are split between the common and the architecture folder: one folder of both.
if [ -d /usr/include/openssl ]; then
  mkdir -p "$INCLUDE_DIR/openssl"
  ln -s /usr/include/openssl/* /usr/include/x86_64-linux-gnu/openssl/* "$INCLUDE_DIR/openssl/"
fi

FLAGS=(-std=c++20 -fsyntax-only -Wall -Wextra -Werror -DWIN32_LEAN_AND_MEAN
  -DQUENRA_WEB_SEARCH_API_BASE='"https://web.invalid"' -DQUENRA_DOCS_API_BASE='"https://docs.invalid"'
  -I "$ROOT/src" -isystem "$INCLUDE_DIR" -isystem /usr/include/postgresql -isystem /usr/include/mariadb)

cd "$ROOT"
files=()
for dir in "${DIRS[@]}"; do
  for file in src/"$dir"/*.cpp src/"$dir"/*/*.cpp; do
    [ -e "$file" ] || continue
    case "$file" in *_posix.cpp) continue ;; esac
    if [ -n "${SKIP[$file]:-}" ]; then
      echo "skip $file (${SKIP[$file]})"
      continue
    fi
    files+=("$file")
  done
done

# One compiler per core; a failing file makes xargs start no further ones (exit status 255).
# Each call gets the flags first and the file last.
check_one() {
  local file="${*: -1}"
  if "$CXX" "$@"; then
    echo "ok   $file"
  else
    echo "FAIL $file" >&2
    exit 255
  fi
}
export -f check_one
export CXX
if ! printf '%s\0' "${files[@]}" | xargs -0 -n 1 -P "$(nproc)" bash -c 'check_one "$@"' check_one "${FLAGS[@]}"; then
  echo "check-windows: a file does not compile for Windows" >&2
  exit 1
fi
echo "check-windows: ${#files[@]} files compile for Windows"
