#!/usr/bin/env python3
"""Generates a source-like tree for the search benchmarks.

    search_tree.py ROOT N

N tracked files under src/ in nested directories (about 40 per directory), a .git directory and a
.gitignore, and ignored bulk under node_modules/ and build/ (a quarter of N each). About 1% of the
tracked files (every 97th) hold the line "TODO: rareNeedle42 lives here". Modification times increase with the
file number, so newest-first order is well defined."""

import os
import random
import sys

WORDS = ("alpha beta gamma delta epsilon config handler request response error value buffer "
         "index parse render stream socket thread mutex vector string format update").split()
EXTS = (".go", ".ts", ".tsx", ".py", ".rs", ".md", ".txt", ".json")


def main():
    root, count = sys.argv[1], int(sys.argv[2])
    rng = random.Random(count)
    lines = ["    " * rng.randint(0, 3) + " ".join(rng.choices(WORDS, k=rng.randint(3, 10))) for _ in range(4000)]
    os.makedirs(os.path.join(root, ".git"), exist_ok=True)
    with open(os.path.join(root, ".gitignore"), "w") as f:
        f.write("node_modules/\nbuild/\n*.log\n")
    for prefix, n in (("src", count), ("node_modules", count // 4), ("build", count // 4)):
        made = set()
        for i in range(n):
            k = i // 40
            d = os.path.join(root, prefix, f"d{k % 25}", f"s{(k // 25) % 25}", f"t{k // 625}")
            if d not in made:
                os.makedirs(d, exist_ok=True)
                made.add(d)
            start = rng.randrange(len(lines) - 120)
            body = "\n".join(lines[start:start + rng.randint(10, 120)]) + "\n"
            if i % 97 == 42:
                body += "TODO: rareNeedle42 lives here\n"
            path = os.path.join(d, f"file{i}{EXTS[i % len(EXTS)]}")
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
            os.write(fd, body.encode())
            os.close(fd)
            os.utime(path, (1700000000 + i, 1700000000 + i))


if __name__ == "__main__":
    main()
