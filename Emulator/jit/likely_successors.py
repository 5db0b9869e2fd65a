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

An exit gets compares where they save cycles program by program: for
each program, the mispredicted jumps they cure (in the model of the
host's predictor that stands for the host in that program) against what
they cost each of its jumps at the exit, as a share of the program's
cycles; a program made slower counts more than one made faster.  The
number of targets and their layout (see likely_exit::branch_to_target)
are the ones that save most; compares that branch to their targets try up
to eight, the others up to four.  `--times` names the output of
`bench_jit_suite` from a plain build, whose processor times tell what a
compare costs each program (a cycle weighs more in a program that makes a
jump every four cycles than in one that makes one every twelve); without
it every jump is taken to cost the same.  The script prints what the
model expects each program to save.  With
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
# An exit is given compares when they save the programs at least this
# share of their cycles, summed (see worth()).
MIN_GAIN = 1e-5
LOSS_WEIGHT = 3.0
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


def compare_cycles(targets, chosen, branching):
    """The cycles the compares with `chosen` add to the jumps of one run of
    an exit (`targets`: its jumps to each target), laid out to branch to
    their targets or not (see likely_exit::branch_to_target)."""
    def failed(k):
        # A failed compare past the fourth costs more than a fall-through
        # (see EXTRA_COMPARE_CYCLES).
        return sum(TAKEN_CYCLES if not branching else FALLTHROUGH_CYCLES if j < MAX_TARGETS
                   else EXTRA_COMPARE_CYCLES for j in range(k))
    cycles, rest = 0.0, sum(targets.values())
    for k, name in enumerate(chosen):
        n = targets.get(name, 0)
        # A match falls through to its direct jump, or branches to it.
        cycles += n * (failed(k) + (TAKEN_CYCLES if branching else FALLTHROUGH_CYCLES))
        rest -= n
    return cycles + rest * failed(len(chosen))


def exit_gain(runs, exit_id, chosen, branching):
    """What compares with `chosen` save each run at exit_id, as a share of
    the run's cycles: the mispredicted jumps they cure, less what they cost
    every jump."""
    gains = {}
    for run in runs:
        targets = run["exits"].get(exit_id)
        if not targets:
            continue
        cured = sum(run["curable"][exit_id][name] for name in chosen) * MISS_CYCLES
        gains[run["name"]] = (cured - compare_cycles(targets, chosen, branching)) / run["cycles"]
    return gains


def worth(gains):
    """One number for compares that save some programs and cost others: a
    program made slower counts LOSS_WEIGHT times (no row may lose what
    another gains)."""
    return sum(g if g > 0 else LOSS_WEIGHT * g for g in gains.values())


def choose(runs, files, kept):
    """The exits to promote (but those `kept`), their targets in the order
    they are tried, and those whose compares branch to their targets.

    An exit gets compares only where they save cycles program by program:
    each program's jumps are weighed by what the host's predictor gets
    wrong in it (the model standing for the host in that program) against
    what the compares cost it, as a share of its cycles.  An exit with one
    target that the host already predicts gains nothing and gets none, even
    where another program's model of a smaller predictor would miss it."""
    counts = collections.defaultdict(collections.Counter)
    for run in runs:
        for exit_id, targets in run["exits"].items():
            for name, m in targets.items():
                counts[exit_id][name] += m / run["jumps"]
    total = sum(sum(c.values()) for c in counts.values())
    chosen, branching, skipped, covered = {}, set(), collections.Counter(), 0
    gained = collections.Counter()
    for exit_id, targets in sorted(counts.items()):
        n = sum(targets.values())
        if n < MIN_EXIT_SHARE * total or exit_id in kept:
            continue
        # The candidates in the order they would be tried: by their share of
        # the exit's jumps, each program weighing the same.
        candidates = []
        for name, m in targets.most_common():
            if len(candidates) == MAX_BRANCHING_TARGETS:
                break
            where = placeable(files, name)
            if where is None:
                skipped["not placeable"] += m
                continue
            candidates.append((name, where))
        best, best_worth = None, MIN_GAIN
        for k in range(1, len(candidates) + 1):
            names = [name for name, _ in candidates[:k]]
            for layout in (False, True):
                if k > MAX_TARGETS and not layout:
                    continue
                gains = exit_gain(runs, exit_id, names, layout)
                if worth(gains) > best_worth:
                    best, best_worth = (k, layout, gains), worth(gains)
        if best is None:
            skipped["no gain"] += n
            continue
        k, layout, gains = best
        chosen[exit_id] = candidates[:k]
        if layout:
            branching.add(exit_id)
        covered += sum(targets[name] for name, _ in candidates[:k])
        gained.update(gains)
    print("%.1f %% of the jumps go to a likely target; not placed: %s"
          % (100.0 * covered / max(total, 1), {k: "%.1f %%" % (100.0 * v / total) for k, v in skipped.items()}))
    print("cycles saved (model): " + ", ".join("%s %+.2f %%" % (name, 100.0 * g) for name, g in sorted(gained.items())))
    return chosen, branching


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
    branching = set()
    if add:
        branching = current_layouts() & set(kept)
    elif keep:
        branching = {exit_id for exit_id in kept
                     if branches_to_target(runs, exit_id, [name for name, _ in kept[exit_id]])}
        for exit_id in sorted(branching):
            extend(runs, files, exit_id, chosen[exit_id])
    if keep:
        gains = collections.Counter()
        for exit_id, these in kept.items():
            gains.update(exit_gain(runs, exit_id, [name for name, _ in these], exit_id in branching))
        print("cycles the kept exits save (model): "
              + ", ".join("%s %+.2f %%" % (name, 100.0 * g) for name, g in sorted(gains.items())))
    if add or not keep:
        fresh, fresh_branching = choose(runs, files, set(kept))
        chosen.update(fresh)
        branching |= fresh_branching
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
