#!/usr/bin/env python3
"""Which gadget exits likely_successors.py gives compares, on small made-up
profiles: compares go where they save the programs cycles, weighed program
by program, and nowhere a program only pays for them."""
import collections
import contextlib
import io
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "Emulator", "jit"))
import likely_successors as ls  # noqa: E402

EXIT = 0x1234
# Gadgets of a file that includes the aliases, and one of a file that does
# not (which cannot be a target).
FILES = {name: {(False, "gadgets_int")} for name in "ABCDEFGH"}
FILES["X"] = {(False, "gadgets_nowhere")}


def run(name, jumps_at_exit, curable, other_jumps=10000, cycles_per_jump=8.0):
    """A program's counts: `jumps_at_exit` and `curable` map each target of
    EXIT to its jumps and to those of them the host mispredicts (and a
    compare would not); `other_jumps` go to exits without a target here."""
    exits = collections.defaultdict(collections.Counter)
    exits[EXIT].update(jumps_at_exit)
    exits[0x9999]["A"] += other_jumps
    jumps = sum(jumps_at_exit.values()) + other_jumps
    cured = collections.defaultdict(collections.Counter)
    cured[EXIT].update(curable)
    return {"name": name, "exits": exits, "curable": cured, "jumps": jumps, "cycles": jumps * cycles_per_jump}


def choose(runs):
    with contextlib.redirect_stdout(io.StringIO()):
        chosen, branching = ls.choose(runs, FILES, set())
    return [name for name, _ in chosen.get(EXIT, [])], EXIT in branching


class ChooseTest(unittest.TestCase):
    def test_cases(self):
        # (what, runs, targets expected, branching expected)
        cases = [
            ("one target the host predicts: compares only cost",
             [run("p", {"A": 5000}, {})], [], False),
            ("one target the host often misses",
             [run("p", {"A": 5000}, {"A": 2000})], ["A"], False),
            ("a dominant target predicted, a rare one missed: nothing to cure",
             [run("p", {"A": 5000, "B": 200}, {"B": 10})], [], False),
            ("many targets, all missed: the compares branch to them",
             [run("p", {t: 1000 for t in "ABCDEF"}, {t: 600 for t in "ABCDEF"})],
             list("ABCDEF"), True),
            ("a target in a file without aliases is left out",
             [run("p", {"X": 3000, "A": 2000}, {"X": 1500, "A": 1000})], ["A"], True),
            # An exit shared by a program the host mispredicts and one it
            # predicts: the first's gain is weighed against the second's cost.
            ("missed in one program, predicted in a bigger share of another's: the gain wins",
             [run("small", {"A": 3000}, {"A": 1500}), run("big", {"A": 8000}, {})], ["A"], False),
            ("a small gain in one program does not pay for another's cost",
             [run("small", {"A": 100}, {"A": 20}), run("big", {"A": 9000}, {})], [], False),
            ("a gain twice another program's cost: a program made slower counts more",
             [run("small", {"A": 1000}, {"A": 150}), run("big", {"A": 9000}, {})], [], False),
        ]
        for what, runs, targets, branching in cases:
            with self.subTest(what):
                self.assertEqual(choose(runs), (targets, branching))

    def test_each_program_weighs_by_its_own_cycles(self):
        # The same counts, but the program that only pays makes its jumps
        # ten times as fast: its cost weighs ten times more, and the
        # compares no longer pay.
        gain = run("small", {"A": 1000}, {"A": 300})
        self.assertEqual(choose([gain, run("big", {"A": 9000}, {}, cycles_per_jump=8.0)])[0], ["A"])
        self.assertEqual(choose([gain, run("big", {"A": 9000}, {}, cycles_per_jump=0.8)])[0], [])


if __name__ == "__main__":
    unittest.main()
