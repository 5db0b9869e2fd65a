#!/usr/bin/env python3
"""Writes the JIT's likely-successor tables (see gadget.h) from a profile.

A build configured with -DFERNWICK_JIT_SUCCESSOR_PROFILE=ON counts the
targets of every gadget exit and appends them, at exit, to the file
$FERNWICK_SUCCESSOR_PROFILE names.  Run the programs to tune for under it,
one process each (say, `bench_jit_suite --rounds 1 NAME` for every row of
the suite: each process's counts weigh the same), then

  likely_successors.py PROFILE PROGRAM OBJECT_DIR

with the program that wrote the profile and the directory of the JIT
library's objects (build/default/Emulator/jit/CMakeFiles/emulator_jit.dir).
It rewrites likely_successors.h and likely_successor_aliases.h beside this
script.  A gadget named there that a later change renames or removes fails
the link (the alias has no target): run it again, or drop the alias line.
"""
import collections
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
# At most this many targets per exit (gadget.h tries four).
MAX_TARGETS = 4
# An exit is promoted when it makes at least this share of all the jumps
# (each program weighing the same), and a target when it takes at least
# this share of its exit's.
MIN_EXIT_SHARE = 1 / 50000
MIN_TARGET_SHARE = 0.04
# An exit is left alone when the profile's model of the host's predictor
# gets fewer than this share of its jumps wrong.
MIN_MISS_SHARE = 0.3
# (The key under which an exit's mispredicted jumps are summed.)
MISSES = ""
SUFFIX = "lmmP9jit_framePKmP3tlbmmmmmm"


def likely_symbol(exit_id, k):
    return "_Z28__regcall3__likely_successorILj%dELj%dEE%s" % (exit_id, k, SUFFIX)


def nm(args):
    return subprocess.run(["nm", "--defined-only"] + args, capture_output=True, text=True, check=True).stdout


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    profile, program, objdir = sys.argv[1:]
    symbols, anchor = {}, None
    for line in nm([program]).splitlines():
        parts = line.split()
        # (A program built with the tables has the aliases at the gadgets'
        # addresses too.)
        if len(parts) == 3 and parts[1] in "tTwW" and "likely_successor" not in parts[2]:
            symbols[int(parts[0], 16)] = parts[2]
            if "write_successor_profile" in parts[2]:
                anchor = int(parts[0], 16)
    if anchor is None:
        sys.exit("%s was not built with FERNWICK_JIT_SUCCESSOR_PROFILE" % program)
    files = collections.defaultdict(set)
    for root, _, names in os.walk(objdir):
        for name in names:
            if re.match(r"gadgets_\w+\.cpp\.o$", name):
                for line in nm([os.path.join(root, name)]).splitlines():
                    parts = line.split()
                    if len(parts) == 3 and parts[1] in "tTwW":
                        files[parts[2]].add((parts[1] in "wW", name[: -len(".cpp.o")]))

    # Each process's counts (one program each, when the programs are run
    # one at a time) weigh the same: a long program must not decide for
    # the short ones.
    runs = []
    with open(profile) as f:
        for line in f:
            parts = line.split()
            if parts[0] == "anchor":
                delta = int(parts[1], 16) - anchor
                runs.append(collections.defaultdict(collections.Counter))
                continue
            exit_id = int(parts[0], 16)
            runs[-1][exit_id][symbols.get(int(parts[1], 16) - delta)] += int(parts[2])
            runs[-1][exit_id][MISSES] += int(parts[3])
    counts = collections.defaultdict(collections.Counter)
    misses = collections.Counter()
    for run in runs:
        run_total = sum(sum(m for name, m in c.items() if name != MISSES) for c in run.values())
        for exit_id, targets in run.items():
            for name, m in targets.items():
                if name == MISSES:
                    misses[exit_id] += m / run_total
                else:
                    counts[exit_id][name] += m / run_total
    total = sum(sum(c.values()) for c in counts.values())
    exits, aliases, skipped = [], collections.defaultdict(list), collections.Counter()
    covered = 0
    for exit_id, targets in sorted(counts.items()):
        n = sum(targets.values())
        if n < MIN_EXIT_SHARE * total:
            continue
        # Where the host predicts an exit well, compares only cost: the
        # exits of short loops, and exits shared with programs that run
        # such loops (one table serves them all).
        if misses[exit_id] < MIN_MISS_SHARE * n:
            skipped["predicted"] += n
            continue
        chosen = []
        for name, m in targets.most_common():
            if len(chosen) == MAX_TARGETS or m < MIN_TARGET_SHARE * n:
                break
            # A static gadget of a header compiled into several files has a
            # copy in each, and which one the words name is not known here.
            # A gadget with linkage is kept from one file the linker picks,
            # and an alias in a file whose copy it drops would be left with
            # no target.
            where = sorted(files.get(name, set())) if name is not None else []
            if len(where) != 1 or where[0][0]:
                skipped["unknown" if not where else "shared" if where[0][0] else "in several files"] += m
                continue
            chosen.append((name, where[0][1]))
            covered += m
        if not chosen:
            continue
        exits.append((exit_id, len(chosen)))
        for k, (name, where) in enumerate(chosen):
            aliases[where].append((likely_symbol(exit_id, k), name))

    with open(os.path.join(HERE, "likely_successors.h"), "w") as out:
        out.write("// Written by likely_successors.py from a profile: the gadget exits that\n"
                  "// compare their target with likely ones first (see gadget.h), sorted by id.\n"
                  "#pragma once\n"
                  "constexpr likely_exit kLikelyExits[] = {\n")
        for exit_id, n in exits:
            out.write("    {0x%08xu, %d},\n" % (exit_id, n))
        if not exits:
            out.write("    {0, 0},\n")
        out.write("};\n")
    with open(os.path.join(HERE, "likely_successor_aliases.h"), "w") as out:
        out.write("// Written by likely_successors.py from a profile: each likely target an\n"
                  "// alias of its gadget, in the file that defines the gadget (see gadget.h).\n")
        for where in sorted(aliases):
            out.write("#if defined(JIT_GADGET_FILE_%s)\n" % where)
            for symbol, name in aliases[where]:
                out.write('JIT_LIKELY_ALIAS("%s", "%s")\n' % (symbol, name))
            out.write("#endif\n")
    print("%d runs, %d exits, %d targets; %.1f %% of the jumps go to a likely target; not placed: %s"
          % (len(runs), len(exits), sum(n for _, n in exits), 100.0 * covered / max(total, 1),
             {k: "%.1f %%" % (100.0 * v / total) for k, v in skipped.items()}))


if __name__ == "__main__":
    main()
