#!/usr/bin/env bash
# sftp_transfer against scp and sftp -b: one file up and down over the test services' sshd on
# loopback, each way timed REPEAT times; prints the best and median seconds and MB/s of each.
# Only the tool call is timed for sftp_transfer (the server process and its connection are warm,
# as they are for an agent); scp and sftp pay their own connection set-up every run.
#
#   source STATE_DIR/env; bench/sftp_bench.sh [megabytes=200] [repeat=3]   (BUILD=build dir, default build/bench)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(dirname "$here")"
build="${BUILD:-$repo/build/bench}"
mb="${1:-200}"
repeat="${2:-3}"
: "${QUENRA_TEST_SSH_PORT:?source the test services env first}"

"$repo/scripts/build.sh" "$build" -- quenra >/dev/null
quenra="$build/src/app/quenra"

work="$(mktemp -d)"
remote="/home/$QUENRA_TEST_SSH_USER/quenra-bench-$$"
trap 'rm -rf "$work" "$remote"' EXIT
mkdir -p "$work/home/.ssh" "$remote"
chown "$QUENRA_TEST_SSH_USER:" "$remote"
cp "$QUENRA_TEST_SSH_KNOWN_HOSTS" "$work/home/.ssh/known_hosts"
cat >"$work/config.json" <<JSON
{"ssh_servers":[{"name":"bench","host":"$QUENRA_TEST_SSH_HOST","port":$QUENRA_TEST_SSH_PORT,
 "user":"$QUENRA_TEST_SSH_USER","key_file":"$QUENRA_TEST_SSH_KEY"}]}
JSON
head -c "$((mb * 1048576))" /dev/urandom >"$work/data.bin"
ssh_opts=(-o BatchMode=yes -o UserKnownHostsFile="$QUENRA_TEST_SSH_KNOWN_HOSTS" -o StrictHostKeyChecking=yes
  -i "$QUENRA_TEST_SSH_KEY")
target="$QUENRA_TEST_SSH_USER@$QUENRA_TEST_SSH_HOST"

# Times sftp_transfer calls through one quenra process; prints one line of seconds per call.
time_quenra() {
  HOME="$work/home" QUENRA_CONFIG_PATH="$work/config.json" python3 - "$quenra" "$repeat" "$work" "$remote" <<'PY'
import json, subprocess, sys, time
quenra, repeat, work, remote = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
p = subprocess.Popen([quenra], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
def call(id, method, params):
    p.stdin.write(json.dumps({"jsonrpc": "2.0", "id": id, "method": method, "params": params}) + "\n")
    p.stdin.flush()
    while True:
        msg = json.loads(p.stdout.readline())
        if msg.get("id") == id:
            return msg
call(0, "initialize", {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "bench", "version": "1"}})
p.stdin.write(json.dumps({"jsonrpc": "2.0", "method": "notifications/initialized"}) + "\n")
# A first small call opens the pooled connection, as an agent's earlier calls would have.
call(1, "tools/call", {"name": "ssh_execute", "arguments": {"connection": "bench", "command": "true"}})
n = 2
for direction, source, dest in (("upload", work + "/data.bin", remote + "/q.bin"),
                                 ("download", remote + "/q.bin", work + "/q-back.bin")):
    for _ in range(repeat):
        start = time.monotonic()
        r = call(n, "tools/call", {"name": "sftp_transfer", "arguments": {
            "connection": "bench", "direction": direction, "sources": [source], "destination": dest}})
        took = time.monotonic() - start
        n += 1
        if r["result"].get("isError"):
            sys.exit("sftp_transfer failed: " + r["result"]["content"][0]["text"])
        print(direction, f"{took:.3f}")
p.stdin.close()
p.wait()
PY
}

seconds() { # command... : wall seconds of one run
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN {printf "%.3f", b - a}'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }

declare -A runs
while read -r direction took; do runs["quenra-$direction"]+="$took "; done < <(time_quenra)
cmp -s "$work/data.bin" "$work/q-back.bin" || { echo "sftp_transfer download differs" >&2; exit 1; }

printf 'put %s %s/b.bin\n' "$work/data.bin" "$remote" >"$work/put.batch"
printf 'get %s/b.bin %s/b-back.bin\n' "$remote" "$work" >"$work/get.batch"
for _ in $(seq "$repeat"); do
  runs[scp-upload]+="$(seconds scp -q -P "$QUENRA_TEST_SSH_PORT" "${ssh_opts[@]}" "$work/data.bin" "$target:$remote/s.bin") "
  runs[scp-download]+="$(seconds scp -q -P "$QUENRA_TEST_SSH_PORT" "${ssh_opts[@]}" "$target:$remote/s.bin" "$work/s-back.bin") "
  runs[sftp-upload]+="$(seconds sftp -q -P "$QUENRA_TEST_SSH_PORT" "${ssh_opts[@]}" -b "$work/put.batch" "$target") "
  runs[sftp-download]+="$(seconds sftp -q -P "$QUENRA_TEST_SSH_PORT" "${ssh_opts[@]}" -b "$work/get.batch" "$target") "
done

stats() { # "t1 t2 ..." -> "best median"
  tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{a[NR]=$1} END {printf "%.3f %.3f", a[1], a[int((NR+1)/2)]}'
}
printf '%d MB, %d runs each (seconds: best / median; MB/s of the best)\n' "$mb" "$repeat"
for direction in upload download; do
  for tool in quenra scp sftp; do
    read -r best median <<<"$(stats "${runs[$tool-$direction]}")"
    printf '  %-8s %-13s %8s / %-8s %7s MB/s\n' "$direction" "$tool" "$best" "$median" "$(ratio "$mb" "$best")"
  done
  read -r qbest _ <<<"$(stats "${runs[quenra-$direction]}")"
  read -r sbest _ <<<"$(stats "${runs[scp-$direction]}")"
  printf '  %-8s sftp_transfer / scp = %sx\n' "$direction" "$(ratio "$qbest" "$sbest")"
done
