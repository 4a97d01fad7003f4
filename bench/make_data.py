# SPDX-License-Identifier: GPL-3.0-or-later
"""Writes the benchmark's server trees; bench/run.sh calls it and publishes the manifests.

  make_data.py large ROOT BYTES          one file Fichiers_jeu/Vellamoria/big.bin of random bytes
  make_data.py small ROOT COUNT SIZE     COUNT files of SIZE random bytes, 100 per directory
  make_data.py scattered ROOT COUNT      COUNT files of 600 to 3000 random bytes in 300 directories
  make_data.py check ROOT RECORD COUNT   a manifest of COUNT entries in ROOT and a matching
                                         install record RECORD in which every tenth version differs
  make_data.py records ROOT COUNT        a manifest of COUNT records of 18 bytes each, and no files
"""

import os
import random
import sys


def game_dir(root):
    path = os.path.join(root, "Fichiers_jeu", "Vellamoria")
    os.makedirs(path, exist_ok=True)
    return path


def news_page(root):
    os.makedirs(os.path.join(root, "pages"), exist_ok=True)
    with open(os.path.join(root, "pages", "news.php"), "w") as page:
        page.write("<!DOCTYPE html><html><body><p>Benchmark</p></body></html>\n")


def large(root, size):
    news_page(root)
    chunk = 1 << 20
    with open(os.path.join(game_dir(root), "big.bin"), "wb") as out:
        left = size
        while left > 0:
            out.write(os.urandom(min(chunk, left)))
            left -= chunk


def small(root, count, size):
    news_page(root)
    base = game_dir(root)
    for i in range(count):
        directory = os.path.join(base, "Data", "d%03d" % (i // 100))
        if i % 100 == 0:
            os.makedirs(directory, exist_ok=True)
        with open(os.path.join(directory, "f%05d.dat" % i), "wb") as out:
            out.write(os.urandom(size))


def scattered(root, count):
    news_page(root)
    base = game_dir(root)
    rng = random.Random(count)
    for i in range(count):
        directory = os.path.join(base, "Data", "d%03d" % (i % 300))
        if i < 300:
            os.makedirs(directory, exist_ok=True)
        with open(os.path.join(directory, "f%05d.dat" % i), "wb") as out:
            out.write(os.urandom(rng.randint(600, 3000)))


def check(root, record, count):
    # The manifest is written directly: publishing would need the files themselves.
    news_page(root)
    os.makedirs(os.path.join(root, "Fichiers_jeu"), exist_ok=True)
    rng = random.Random(count)
    manifest_lines = []
    record_lines = []
    for i in range(count):
        directory = "Data/d%04d/" % (i // 1000)
        name = "%sf%07d.dat" % (directory, i)
        version = rng.randint(-2**31, 2**31 - 1)
        installed = version if i % 10 else version ^ 1
        manifest_lines.append("* %s %s %d\n" % (name, directory, version))
        record_lines.append("* %s %d\n" % (name, installed))
    with open(os.path.join(root, "Fichiers_jeu", "maj.txt"), "w") as out:
        out.write("".join(manifest_lines) + "$")
    with open(record, "w") as out:
        out.write("".join(record_lines) + "$")


def records(root, count):
    # "* f00000001 ./ 10\n": a file at the top of the game directory, of the shortest name a
    # publication makes in bulk.
    news_page(root)
    os.makedirs(os.path.join(root, "Fichiers_jeu"), exist_ok=True)
    block = 1_000_000
    with open(os.path.join(root, "Fichiers_jeu", "maj.txt"), "w") as out:
        for start in range(0, count, block):
            out.write("".join("* f%08d ./ 10\n" % i for i in range(start, min(count, start + block))))
        out.write("$")


def main(argv):
    kind = argv[1] if len(argv) > 1 else ""
    if kind == "large" and len(argv) == 4:
        large(argv[2], int(argv[3]))
    elif kind == "small" and len(argv) == 5:
        small(argv[2], int(argv[3]), int(argv[4]))
    elif kind == "scattered" and len(argv) == 4:
        scattered(argv[2], int(argv[3]))
    elif kind == "check" and len(argv) == 5:
        check(argv[2], argv[3], int(argv[4]))
    elif kind == "records" and len(argv) == 4:
        records(argv[2], int(argv[3]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
