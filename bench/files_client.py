#!/usr/bin/env python3
"""Times file-tool calls through the real quenra binary with a raw JSON-RPC client, side by side with
the command-line tool each is compared with, in one run.

    files_client.py QUENRA JOBS.json RUNS

JOBS.json is a list of {"name", "tool", "arguments", "anchor": [argv...]}. For each job a fresh
server is started (`quenra --agent`), initialised, warmed up with one call, then called RUNS times;
the figure is the median time from writing the request to reading the last byte of its reply line,
so it is the server's own cost (no process start, no JSON parsing on the client's side), with the
CPU time (user and system, all threads) the server spent per call. The
anchor runs RUNS times as a process whose output is read through a pipe, taking turns with the
calls, its CPU time from its rusage. Peak memory is the
server's VmHWM after its calls and the anchor's largest ru_maxrss.

Prints one JSON object per job on standard output."""

import json
import os
import statistics
import subprocess
import sys
import tempfile
import time


class Server:
    def __init__(self, binary, home):
        env = {"PATH": os.environ.get("PATH", ""), "HOME": home, "QUENRA_CONFIG_PATH": os.path.join(home, "none.json")}
        for key in ("QUENRA_MAX_REPLY_BYTES", "QUENRA_DATABASES", "QUENRA_REDIS", "TZ", "MALLOC_ARENA_MAX"):
            if key in os.environ:
                env[key] = os.environ[key]
        self.proc = subprocess.Popen([binary, "--agent"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=env, bufsize=0)
        self.next_id = 0
        self.pending = bytearray()  # read but not yet returned
        self.request("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                    "clientInfo": {"name": "files-bench", "version": "1"}})
        self.send({"jsonrpc": "2.0", "method": "notifications/initialized"})

    def send(self, message):
        data = memoryview((json.dumps(message) + "\n").encode())
        while data:
            data = data[os.write(self.proc.stdin.fileno(), data):]

    def request(self, method, params):
        """Sends a request and returns (seconds until its reply line was read, the line)."""
        self.next_id += 1
        wanted = f'{{"id":{self.next_id},'.encode()
        begin = time.perf_counter()
        self.send({"jsonrpc": "2.0", "id": self.next_id, "method": method, "params": params})
        while True:
            line = self.read_line()
            head = line[:200]  # keys come sorted: id, jsonrpc, then result, error or method
            if b'"method":"ping"' in head:
                ping = json.loads(line)
                self.send({"jsonrpc": "2.0", "id": ping["id"], "result": {}})
            elif head.startswith(wanted) and (b'"result"' in head or b'"error"' in head):
                return time.perf_counter() - begin, line

    def read_line(self):
        """The next line, read in large pieces: a reply can be tens of megabytes."""
        fd = self.proc.stdout.fileno()
        scanned = 0
        while True:
            end = self.pending.find(b"\n", scanned)
            if end >= 0:
                line = bytes(self.pending[:end + 1])
                del self.pending[:end + 1]
                return line
            scanned = len(self.pending)
            chunk = os.read(fd, 1 << 20)
            if not chunk:
                raise RuntimeError("the server closed its output")
            self.pending += chunk

    def cpu_seconds(self):
        """User and system time the server has used so far."""
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def peak_rss_kib(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for row in f:
                if row.startswith("VmHWM:"):
                    return int(row.split()[1])
        return 0

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


def run_anchor(argv):
    begin = time.perf_counter()
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    out = proc.stdout.read()
    _, _, usage = os.wait4(proc.pid, 0)
    return time.perf_counter() - begin, len(out), usage.ru_utime + usage.ru_stime


def anchor_peak_kib(argv):
    """The anchor's own peak memory, from GNU time: a child of this (large) process counts the
    memory it had before exec in its own rusage."""
    proc = subprocess.run(["/usr/bin/time", "-f", "%M", *argv], stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, check=False)
    return int(proc.stderr.decode().strip().splitlines()[-1])


def main():
    binary, jobs_file, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
    jobs = json.load(open(jobs_file))
    home = tempfile.mkdtemp(prefix="files-bench-")
    for job in jobs:
        server = Server(binary, home)
        _, line = server.request("tools/call", {"name": job["tool"], "arguments": job["arguments"]})
        reply = json.loads(line)
        result = reply.get("result", {})
        if "error" in reply or result.get("isError"):
            raise RuntimeError(f"{job['name']}: {line[:500]!r}")
        message = result.get("structuredContent", {}).get("message", "")
        run_anchor(job["anchor"])  # warm-up
        # Calls and anchor runs take turns, so that a change in the machine's load hits both alike.
        times, anchor, cpu = [], [], 0.0
        for _ in range(runs):
            cpu_before = server.cpu_seconds()
            times.append(server.request("tools/call", {"name": job["tool"], "arguments": job["arguments"]})[0])
            cpu += (server.cpu_seconds() - cpu_before) / runs
            anchor.append(run_anchor(job["anchor"]))
        peak = server.peak_rss_kib()
        server.close()
        print(json.dumps({
            "name": job["name"],
            "quenra_ms": statistics.median(times) * 1000,
            "quenra_peak_kib": peak,
            "quenra_cpu_ms": cpu * 1000,
            "reply_bytes": len(line),
            "message": message,
            "anchor": " ".join(job["anchor"]),
            "anchor_ms": statistics.median(a[0] for a in anchor) * 1000,
            "anchor_peak_kib": anchor_peak_kib(job["anchor"]),
            "anchor_cpu_ms": statistics.mean(a[2] for a in anchor) * 1000,
            "anchor_output_bytes": anchor[0][1],
        }), flush=True)


if __name__ == "__main__":
    main()
