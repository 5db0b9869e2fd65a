#!/usr/bin/env python3
"""Writes the JIT's link order (hot_gadgets.order beside this script) from
cache-simulator counts of the suite's rows.

Count the host instructions of one round of each row of bench_jit_suite at
1/4 size, one process per row, each into a file ROW.cg of its own:

  valgrind --tool=cachegrind --cache-sim=no --demangle=no \\
      --cachegrind-out-file=ROW.cg bench_jit_suite --rounds 1 --scale 4 ROW

(qemu, the suite's child, runs outside the simulator), then

  hot_gadgets.py [--add] PROGRAM OBJECT_DIR ROW.cg...

with the program that was counted and the directory of the JIT library's
objects (build/default/Emulator/jit/CMakeFiles/emulator_jit.dir).  For each
row the JIT's functions that make up 99.5 % of its instructions in the JIT
are its hot ones.  The order: those hot in 8 or more rows, by their share
summed over the rows (each row weighs the same); then the first half of the
sqlite3 row's hot ones, the shell loop's, the rest of sqlite3's; then each
other row's, grouped by the row they take the largest share of, in the
suite's order; then the other functions that ran; then the names of the
list there is now that the build still has.  The gadgets come first, in
that order, and the JIT's other functions (the translator, the tlb's and
the block cache's helpers) after them in the same order, so that a change
to the translator moves no gadget.

With --add the list there is now keeps its order (less the names the build
no longer has), and each function that ran and is missing from it goes in
after the function before it in the order above that the list has: the
gadgets added since join the rows they are hot in without moving the
others.  Measured once (the simulator's 32 KiB, 8-way instruction cache, the
JIT's misses), a whole new order did better: the shell loop's misses 4 %
and bb-sort's 6 % below --add's.
"""
import collections
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ORDER = os.path.join(HERE, "hot_gadgets.order")
HOT_SHARE = 0.995
COMMON_ROWS = 8
# Both hot in many programs' worth of gadgets and the largest working sets:
# laid out first among the per-row groups.
FIRST, SECOND = "sqlite3", "bb-sh-loop"
SUITE = ["sha_round", "sha_round_clang", "schedule", "strings", "chase", "interp", "bignum", "parse",
         "sha256", "crc", "hash", "sort", "fp", "bb-sha256sum", "bb-gzip", "bb-gzip-random", "bb-sort",
         "bb-sh-loop", "sqlite3"]
HEADER = """\
# Gadgets and loop functions of the JIT in the order the linker lays them
# out first: those hot in most of bench_jit_suite's programs, then the
# sqlite3 row's hottest, the shell-loop row's, the rest of the sqlite3
# row's, then each other program's, grouped by the program they are
# hottest in, all by host instructions (a cache simulator's counts of one
# round of each row), then the less hot ones that ran, then ones seen in
# earlier profiles.  The other functions of that profile (the translator,
# the tlb's and the block cache's helpers) follow all the gadgets, in the
# same order: placed among them, any change to the translator's code moved
# every gadget after it, and the hash-round rows ran 5 % faster or slower
# with the new alignment.  Written by hot_gadgets.py.  One mangled name a
# line; names a build no longer has are skipped.  A change takes effect at
# the next link of a program.
"""


def nm(args):
    return subprocess.run(["nm", "--defined-only"] + args, capture_output=True, text=True, check=True).stdout


def jit_functions(objdir):
    names = set()
    for root, _, files in os.walk(objdir):
        for name in files:
            if name.endswith(".o"):
                for line in nm([os.path.join(root, name)]).splitlines():
                    parts = line.split()
                    if len(parts) == 3 and parts[1] in "tTwW":
                        names.add(parts[2])
    return names


def alias_targets(program):
    """The gadget each likely-successor alias of the program stands for (the
    simulator may name a gadget by its alias, at the same address)."""
    by_address = collections.defaultdict(list)
    for line in nm([program]).splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[1] in "tTwW":
            by_address[parts[0]].append(parts[2])
    aliases = {}
    for names in by_address.values():
        real = [n for n in names if "likely_successor" not in n]
        if real:
            for n in names:
                if "likely_successor" in n:
                    aliases[n] = real[0]
    return aliases


def read_counts(path, aliases):
    counts = collections.Counter()
    fn = None
    with open(path) as f:
        for line in f:
            if line.startswith("fn="):
                fn = aliases.get(line[3:].strip(), line[3:].strip())
            elif line[:1].isdigit() and fn is not None:
                parts = line.split()
                if len(parts) >= 2:
                    counts[fn] += int(parts[1])
    return counts


def merged(current, fresh, ran):
    """The current list with the names of `fresh` that ran and that it lacks,
    each after the one before it in `fresh` that it has."""
    have = set(current)
    after = collections.defaultdict(list)
    anchor = None
    for fn in fresh:
        if fn in have:
            anchor = fn
        elif fn in ran:
            after[anchor].append(fn)
    out = list(after[None])
    for fn in current:
        out.append(fn)
        out.extend(after[fn])
    return out


def main():
    args = sys.argv[1:]
    add = args[:1] == ["--add"]
    if add:
        args = args[1:]
    if len(args) < 3:
        sys.exit(__doc__)
    program, objdir, profiles = args[0], args[1], args[2:]
    jit = jit_functions(objdir)
    if not jit:
        sys.exit("no objects with functions under %s" % objdir)
    aliases = alias_targets(program)
    rows = {}
    for path in profiles:
        row = os.path.splitext(os.path.basename(path))[0]
        counts = {fn: n for fn, n in read_counts(path, aliases).items() if fn in jit and n}
        total = sum(counts.values())
        if not total:
            sys.exit("%s: no instructions in the JIT's functions (not built from %s?)" % (path, objdir))
        rows[row] = {fn: n / total for fn, n in counts.items()}
    hot = {}
    for row, shares in rows.items():
        picked, acc = [], 0.0
        for fn, s in sorted(shares.items(), key=lambda kv: -kv[1]):
            if acc >= HOT_SHARE:
                break
            picked.append(fn)
            acc += s
        hot[row] = picked
    summed = collections.Counter()
    for shares in rows.values():
        summed.update(shares)
    order, placed = [], set()

    def put(names):
        for fn in names:
            if fn not in placed:
                placed.add(fn)
                order.append(fn)

    in_rows = collections.Counter(fn for picked in hot.values() for fn in picked)
    put(sorted((fn for fn, n in in_rows.items() if n >= COMMON_ROWS), key=lambda fn: -summed[fn]))
    first = [fn for fn in hot.get(FIRST, []) if fn not in placed]
    put(first[: len(first) // 2])
    put(hot.get(SECOND, []))
    put(first)
    home = {}
    for row, picked in hot.items():
        for fn in picked:
            if fn not in placed and (fn not in home or rows[row][fn] > rows[home[fn]][fn]):
                home[fn] = row
    for row in sorted(hot, key=lambda r: SUITE.index(r) if r in SUITE else len(SUITE)):
        put(fn for fn in hot[row] if home.get(fn) == row)
    put(sorted((fn for fn in summed if fn not in placed), key=lambda fn: -summed[fn]))
    with open(ORDER) as f:
        current = [line.strip() for line in f if line.strip() and not line.startswith("#") and line.strip() in jit]
    fresh = list(order)
    put(current)
    if add:
        order = merged(current, fresh, summed)
    gadgets = [fn for fn in order if "__regcall3__" in fn]
    others = [fn for fn in order if "__regcall3__" not in fn]
    with open(ORDER, "w") as out:
        out.write(HEADER)
        for fn in gadgets + others:
            out.write(fn + "\n")
    print("%d rows; %d names (%d gadgets), %d hot in %d or more rows, %d ran"
          % (len(rows), len(order), len(gadgets), sum(1 for n in in_rows.values() if n >= COMMON_ROWS),
             COMMON_ROWS, len(summed)))


if __name__ == "__main__":
    main()
