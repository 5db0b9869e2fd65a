#!/usr/bin/env python3
"""Writes the JIT's likely-successor tables (see gadget.h) from a profile.

A build configured with -DFERNWICK_JIT_SUCCESSOR_PROFILE=ON counts the
targets of every gadget exit and appends them, at exit, to the file
$FERNWICK_SUCCESSOR_PROFILE names.  Run the programs to tune for under it,
one process each (say, `bench_jit_suite --rounds 1 NAME` for every row of
the suite, each into a file NAME.txt of its own: each process's counts
weigh the same), then

  likely_successors.py [--keep | --add] [--times SUITE_OUTPUT] PROGRAM OBJECT_DIR PROFILE...

with the program that wrote the profiles and the directory of the JIT's
gadget objects (build/profile/Emulator/jit/CMakeFiles/emulator_jit_objects.dir
of that build).
It rewrites likely_successors.h and likely_successor_aliases.h beside this
script.  A gadget named there that a later change renames or removes fails
the link (the alias has no target): run it again, or drop the alias line.
Only the gadgets of files that include likely_successor_aliases.h at their
end (see gadget.h) can be targets; a new gadget file must include it.

Each exit's compares are laid out for the way its jumps go (see
likely_exit::branch_to_target); `--times` names the output of
`bench_jit_suite` from a plain build, whose processor times tell what a
compare costs each program (a cycle weighs more in a program that makes a
jump every four cycles than in one that makes one every twelve); without
it every jump is taken to cost the same.  An exit whose compares branch to
their targets tries up to eight: the later ones only where the mispredicted
jumps they catch pay for the compares every other jump passes.  With
--keep the exits and their first four targets stay as they are; the
layout and the later targets are chosen again.  With --add the exits
there are stay as they are, targets and layout, and the exits the tables
lack that the profile promotes (those of gadgets added since) are chosen
as without it.  With either, a target the build no longer has is left out.
"""
import collections
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
# At most this many targets per exit, and per exit whose compares branch to
# their targets (gadget.h tries eight).
MAX_TARGETS = 4
MAX_BRANCHING_TARGETS = 8
# An exit is promoted when it makes at least this share of all the jumps
# (each program weighing the same), and a target when it takes at least
# this share of its exit's.
MIN_EXIT_SHARE = 1 / 50000
MIN_TARGET_SHARE = 0.04
# An exit is left alone when the profile's model of the host's predictor
# gets fewer than this share of its jumps wrong.
MIN_MISS_SHARE = 0.3
# What the front end pays, in cycles, for a taken branch and for a compare
# that falls through, and, without --times, for a gadget's jump with the
# work around it.  A compare that branches to its target's jump pays a
# taken branch more on a match (the jump is another one); one that falls
# through to it pays a taken branch on every failed compare.
TAKEN_CYCLES = 1.0
FALLTHROUGH_CYCLES = 0.2
JUMP_CYCLES = 8.0
# A mispredicted jump costs about this many cycles.  A compare past the
# fourth is counted at more than a fall-through: at 0.2 the extra compares
# cost bb-sort and parse 3-4 % where the model expected 1 %.
MISS_CYCLES = 16.0
EXTRA_COMPARE_CYCLES = 0.6
# The programs whose jumps the host mispredicts like the profile's model of
# a 1,024-entry predictor; it predicts the others' like the 16,384-entry
# one.  Measured: the compares gain the shell loop and sqlite3 what the
# small model expects and cost bb-sort and parse what the large one does.
SMALL_PREDICTOR = {"bb-sh-loop", "sqlite3"}
HOST_HZ = 2.6e9
# The share of a profile's jumps whose targets may be no function's entry.
MAX_UNKNOWN_SHARE = 0.001
SUFFIX = "lmmP9jit_framePKmP3tlbmmmmmm"
ALIAS = re.compile(r'JIT_LIKELY_(SHARED_)?ALIAS\("_Z28__regcall3__likely_successorILj(\d+)ELj(\d+)EE\w+", "(\w+)"\)')
# The home of a template instance with linkage: every gadget file (see
# gadget.h).
SHARED = "*"


def likely_symbol(exit_id, k):
    return "_Z28__regcall3__likely_successorILj%dELj%dEE%s" % (exit_id, k, SUFFIX)


def nm(args):
    return subprocess.run(["nm", "--defined-only"] + args, capture_output=True, text=True, check=True).stdout


def read_times(path):
    """The processor time of each program in a suite's output, in cycles."""
    times = {}
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 7 and parts[0] != "program":
                times[parts[0]] = float(parts[5]) * HOST_HZ
    return times


def read_runs(program, profiles, times):
    """Each process's counts: its name (its profile's), its jumps, their
    cycles, and for each exit the jumps and mispredicted jumps to each
    target."""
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
    runs = []
    for profile in profiles:
        name = os.path.splitext(os.path.basename(profile))[0]
        with open(profile) as f:
            for line in f:
                parts = line.split()
                if parts[0] == "anchor":
                    delta = int(parts[1], 16) - anchor
                    runs.append({"name": name, "exits": collections.defaultdict(collections.Counter),
                                 "misses": collections.Counter(), "jumps": 0,
                                 "curable": collections.defaultdict(collections.Counter)})
                    continue
                exit_id, n = int(parts[0], 16), int(parts[2])
                target = symbols.get(int(parts[1], 16) - delta)
                runs[-1]["exits"][exit_id][target] += n
                runs[-1]["misses"][exit_id] += int(parts[3])
                runs[-1]["jumps"] += n
                # The misses of the model that stands for the host, less
                # those no capacity cures (a profile of an older build
                # has only the small model's).
                if len(parts) >= 6:
                    misses = int(parts[3] if name in SMALL_PREDICTOR else parts[4])
                    runs[-1]["curable"][exit_id][target] += max(misses - int(parts[5]), 0)
    runs = [run for run in runs if run["jumps"]]
    # Every target is a gadget's entry: a profile whose targets mostly fall
    # between the program's functions was written by another build (the
    # profiling build relinked since), and would promote garbage.
    for run in runs:
        lost = sum(n for targets in run["exits"].values() for name, n in targets.items() if name is None)
        if lost > MAX_UNKNOWN_SHARE * run["jumps"]:
            sys.exit("%s: %.1f %% of the jumps go to no function of %s: the profile is of another build"
                     % (run["name"], 100.0 * lost / run["jumps"], program))
    for run in runs:
        run["cycles"] = times.get(run["name"], run["jumps"] * JUMP_CYCLES)
    return runs


def branches_to_target(runs, exit_id, chosen):
    """Whether exit_id's compares with `chosen` cost the programs less laid
    out to branch to their targets than to fall through to them."""
    saved = 0.0
    for run in runs:
        targets = run["exits"].get(exit_id)
        if not targets:
            continue
        # The cycles the branching layout saves in this run: a failed
        # compare falls through where it took a branch, and a match takes
        # a second branch.
        cycles, rest = 0.0, sum(targets.values())
        for k, name in enumerate(chosen):
            n = targets.get(name, 0)
            cycles += n * (k * (TAKEN_CYCLES - FALLTHROUGH_CYCLES) - TAKEN_CYCLES)
            rest -= n
        cycles += rest * len(chosen) * (TAKEN_CYCLES - FALLTHROUGH_CYCLES)
        saved += cycles / run["cycles"]
    return saved > 0


def gadget_files(objdir):
    """For each symbol of the JIT's objects, whether it is weak and the
    files defining it."""
    files = collections.defaultdict(set)
    for root, _, names in os.walk(objdir):
        for name in names:
            if name.endswith(".cpp.o"):
                for line in nm([os.path.join(root, name)]).splitlines():
                    parts = line.split()
                    if len(parts) == 3 and parts[1] in "tTwW":
                        files[parts[2]].add((parts[1] in "wW", name[: -len(".cpp.o")]))
    return files


_HAS_ALIASES = {}


def has_aliases(home):
    """Whether gadget file `home` includes the aliases (a gadget of one that
    does not cannot be a likely target: its alias would be undefined)."""
    if home not in _HAS_ALIASES:
        try:
            with open(os.path.join(HERE, home + ".cpp")) as f:
                _HAS_ALIASES[home] = "likely_successor_aliases.h" in f.read()
        except OSError:
            _HAS_ALIASES[home] = False
    return _HAS_ALIASES[home]


def placeable(files, name):
    """The file to define an alias of gadget `name` in, SHARED, or None.

    A static gadget of a header compiled into several files has a copy in
    each, and which one the words name is not known here.  A template
    instance with linkage is kept from the one file the linker picks: its
    alias goes in every gadget file, and it is placeable only where no
    other file (one without the aliases) may have the copy kept."""
    where = sorted(files.get(name, set())) if name is not None else []
    if len(where) == 1 and not where[0][0] and where[0][1].startswith("gadgets_") and has_aliases(where[0][1]):
        return where[0][1]
    if where and all(weak and home.startswith("gadgets_") and has_aliases(home) for weak, home in where):
        return SHARED
    return None


def extend(runs, files, exit_id, these):
    """Adds to `these` the further targets worth comparing with: each the
    one whose caught mispredictions save the programs most, net of the
    compare every jump still passing pays."""
    while len(these) < MAX_BRANCHING_TARGETS:
        names = {name for name, _ in these}
        weights = collections.Counter()
        for run in runs:
            for name, n in run["exits"].get(exit_id, {}).items():
                if name is not None and name not in names:
                    weights[name] += n / run["jumps"]
        best, best_gain = None, 0.0
        for name, _ in weights.most_common(12):
            where = placeable(files, name)
            if where is None:
                continue
            saved = 0.0
            for run in runs:
                targets = run["exits"].get(exit_id, {})
                passing = sum(n for t, n in targets.items() if t not in names)
                saved += (run["curable"][exit_id][name] * MISS_CYCLES - passing * EXTRA_COMPARE_CYCLES) / run["cycles"]
            if saved > best_gain:
                best, best_gain = (name, where), saved
        if best is None:
            return
        these.append(best)


def choose(runs, files):
    """The exits to promote and their targets, in the order they are tried."""
    # Each process's counts weigh the same: a long program must not decide
    # for the short ones.
    counts = collections.defaultdict(collections.Counter)
    misses = collections.Counter()
    for run in runs:
        for exit_id, targets in run["exits"].items():
            for name, m in targets.items():
                counts[exit_id][name] += m / run["jumps"]
            misses[exit_id] += run["misses"][exit_id] / run["jumps"]
    total = sum(sum(c.values()) for c in counts.values())
    chosen, skipped, covered = {}, collections.Counter(), 0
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
        these = []
        for name, m in targets.most_common():
            if len(these) == MAX_TARGETS or m < MIN_TARGET_SHARE * n:
                break
            where = placeable(files, name)
            if where is None:
                skipped["not placeable"] += m
                continue
            these.append((name, where))
            covered += m
        if these:
            chosen[exit_id] = these
    print("%.1f %% of the jumps go to a likely target; not placed: %s"
          % (100.0 * covered / max(total, 1), {k: "%.1f %%" % (100.0 * v / total) for k, v in skipped.items()}))
    return chosen


def current_layouts():
    """The exits of the tables there are now whose compares branch to their
    targets."""
    with open(os.path.join(HERE, "likely_successors.h")) as f:
        return {int(m.group(1), 16) for m in re.finditer(r"\{0x([0-9a-f]+)u, \d+, true\}", f.read())}


def current_tables():
    """The exits and targets of the tables there are now."""
    where = None
    chosen = collections.defaultdict(dict)
    with open(os.path.join(HERE, "likely_successor_aliases.h")) as f:
        for line in f:
            m = re.match(r"#if defined\(JIT_GADGET_FILE_(\w+)\)", line)
            if m:
                where = m.group(1)
            m = ALIAS.search(line)
            if m:
                chosen[int(m.group(2))][int(m.group(3))] = (m.group(4), SHARED if m.group(1) else where)
    return {exit_id: [these[k] for k in sorted(these)] for exit_id, these in chosen.items()}


def main():
    args = sys.argv[1:]
    keep = args[:1] in (["--keep"], ["--add"])
    add = args[:1] == ["--add"]
    if keep:
        args = args[1:]
    times = {}
    if args[:1] == ["--times"] and len(args) > 1:
        times = read_times(args[1])
        args = args[2:]
    if len(args) < 3:
        sys.exit(__doc__)
    program, objdir, profiles = args[0], args[1], args[2:]
    runs = read_runs(program, profiles, times)
    files = gadget_files(objdir)
    kept = {}
    if keep:
        for exit_id, these in current_tables().items():
            these = [(name, placeable(files, name)) for name, _ in these[: None if add else MAX_TARGETS]]
            these = [(name, where) for name, where in these if where is not None]
            if these:
                kept[exit_id] = these
    chosen = dict(kept)
    if add or not keep:
        for exit_id, these in choose(runs, files).items():
            chosen.setdefault(exit_id, these)
    fresh = {exit_id for exit_id in chosen if not (add and exit_id in kept)}
    branching = {exit_id for exit_id in fresh
                 if branches_to_target(runs, exit_id, [name for name, _ in chosen[exit_id]])}
    for exit_id in sorted(branching):
        extend(runs, files, exit_id, chosen[exit_id])
    if add:
        branching |= current_layouts() & set(kept)
    print("%d runs, %d exits, %d targets, %d exits branching to their targets"
          % (len(runs), len(chosen), sum(len(these) for these in chosen.values()), len(branching)))

    with open(os.path.join(HERE, "likely_successors.h"), "w") as out:
        out.write("// Written by likely_successors.py from a profile: the gadget exits that\n"
                  "// compare their target with likely ones first (see gadget.h), sorted by id.\n"
                  "#pragma once\n"
                  "constexpr likely_exit kLikelyExits[] = {\n")
        for exit_id in sorted(chosen):
            if exit_id in branching:
                out.write("    {0x%08xu, %d, true},\n" % (exit_id, len(chosen[exit_id])))
            else:
                out.write("    {0x%08xu, %d},\n" % (exit_id, len(chosen[exit_id])))
        if not chosen:
            out.write("    {0, 0},\n")
        out.write("};\n")
    aliases = collections.defaultdict(list)
    for exit_id, these in sorted(chosen.items()):
        for k, (name, where) in enumerate(these):
            aliases[where].append((likely_symbol(exit_id, k), name))
    with open(os.path.join(HERE, "likely_successor_aliases.h"), "w") as out:
        out.write("// Written by likely_successors.py from a profile: each likely target an\n"
                  "// alias of its gadget, in the file that defines the gadget, or in every\n"
                  "// gadget file for a template instance with linkage (see gadget.h).\n")
        for symbol, name in aliases.pop(SHARED, []):
            out.write('JIT_LIKELY_SHARED_ALIAS("%s", "%s")\n' % (symbol, name))
        for where in sorted(aliases):
            out.write("#if defined(JIT_GADGET_FILE_%s)\n" % where)
            for symbol, name in aliases[where]:
                out.write('JIT_LIKELY_ALIAS("%s", "%s")\n' % (symbol, name))
            out.write("#endif\n")


if __name__ == "__main__":
    main()
