#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the test services need.
# Idempotent: packages already present are not touched, and `apt-get update` runs at most once.
#   scripts/install-deps.sh          build + test + test services + Windows compile check
#   scripts/install-deps.sh --build  only what building and running the server needs
#   scripts/install-deps.sh --bench  also the real source tree the file-tool benchmarks run on
set -euo pipefail

BUILD_PACKAGES=(
  g++ cmake ninja-build pkg-config ca-certificates
  nlohmann-json3-dev libvalijson-dev libcurl4-openssl-dev libssl-dev libre2-dev
  libpq-dev libmariadb-dev libsqlite3-dev libpg-query-dev libssh-dev
  libcli11-dev libexpected-dev ccache
)
TEST_PACKAGES=(
  libgtest-dev libgmock-dev libbenchmark-dev nodejs npm python3
  postgresql-15 postgresql-client-15 mariadb-server mariadb-client
  redis-server redis-tools openssh-server openssh-client openssl sqlite3
  ripgrep fd-find hyperfine curl
)
# the MinGW cross compiler lets scripts/check-windows.sh compile the Windows sources here, and
# scripts/windows-tests.sh build core and platform with their tests (GoogleTest from the googletest
# sources) and run them under wine
WINDOWS_CHECK_PACKAGES=(
  g++-mingw-w64-x86-64-posix googletest wine64
)

# only for bench/ (the test command never needs them): the Linux source tarball, a real tree with
# many .gitignore files
BENCH_PACKAGES=(
  linux-source-6.1
)

packages=("${BUILD_PACKAGES[@]}")
[ "${1:-}" = "--build" ] || packages+=("${TEST_PACKAGES[@]}" "${WINDOWS_CHECK_PACKAGES[@]}")
[ "${1:-}" = "--bench" ] && packages+=("${BENCH_PACKAGES[@]}")

missing=()
for p in "${packages[@]}"; do
  # a package counts as present only when dpkg says it is fully installed
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    # the machine may already provide the tool outside dpkg (node, npm)
    case "$p" in
      nodejs) command -v node >/dev/null && continue ;;
      npm) command -v npm >/dev/null && continue ;;
      python3) command -v python3 >/dev/null && continue ;;
    esac
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: every package is already installed" >&2
  exit 0
fi

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
echo "install-deps: installing ${missing[*]}" >&2
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
