#!/usr/bin/env python3
"""Time from spawning the server to its answer to `initialize`:

    bench/startup_bench.py [--runs N] BINARY [BINARY...]

The binaries are started in turn, N times each (default 50), so that they share the machine's load. Each run starts the binary with a fresh environment copy, writes one initialize request, and stops
the clock when the answer's line arrives; the figure is the server's start-up as a host sees it
(process creation, dynamic loading, configuration, the first reply). Prints median, p10 and p90 in ms.
"""
import os
import statistics
import sys
import time

INIT = (b'{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",'
        b'"capabilities":{},"clientInfo":{"name":"startup-bench","version":"1"}}}\n')


def one_start(binary):
    to_child_r, to_child_w = os.pipe()
    from_child_r, from_child_w = os.pipe()
    devnull = os.open(os.devnull, os.O_WRONLY)
    start = time.perf_counter()
    pid = os.posix_spawn(binary, [binary], os.environ, file_actions=[
        (os.POSIX_SPAWN_DUP2, to_child_r, 0),
        (os.POSIX_SPAWN_DUP2, from_child_w, 1),
        (os.POSIX_SPAWN_DUP2, devnull, 2),
    ])
    os.close(to_child_r)
    os.close(from_child_w)
    os.close(devnull)
    os.write(to_child_w, INIT)
    got = b""
    while b"\n" not in got:
        chunk = os.read(from_child_r, 65536)
        if not chunk:
            raise SystemExit("server closed stdout before answering initialize")
        got += chunk
    elapsed = time.perf_counter() - start
    os.close(to_child_w)  # end of input: the server shuts down
    os.close(from_child_r)
    os.waitpid(pid, 0)
    return elapsed * 1000


def main():
    args = sys.argv[1:]
    runs = 50
    if args[:1] == ["--runs"]:
        runs, args = int(args[1]), args[2:]
    times = {binary: [] for binary in args}
    for binary in args:
        one_start(binary)  # warm the page cache
    for _ in range(runs):
        for binary in args:
            times[binary].append(one_start(binary))
    for binary, t in times.items():
        q = statistics.quantiles(sorted(t), n=10)
        print(f"{binary}: start-up to initialize answer, {runs} runs: median {statistics.median(t):.2f} ms, "
              f"p10 {q[0]:.2f} ms, p90 {q[-1]:.2f} ms")


if __name__ == "__main__":
    main()
