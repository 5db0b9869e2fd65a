# venv, unittest, json.tool, compileall, npm init, node --test, make, patch, other tools
which make gcc cc npm npx pip3 perl sqlite3 jq unzip zip file less vim vi nano patch diff3 bc 2>/dev/null | sed 's#.*/##' | sort | tr '\n' ' '; echo
python3 -m venv v; echo "venv rc=$?"; ls v/bin | sort | tr '\n' ' '; echo; v/bin/python -c 'import sys; print(sys.prefix != sys.base_prefix)'
mkdir -p pkg/tests; printf 'def add(a, b):\n    return a + b\n' > pkg/m.py; printf 'import unittest, sys\nsys.path.insert(0, ".")\nfrom m import add\nclass T(unittest.TestCase):\n    def test_add(self): self.assertEqual(add(1, 2), 3)\n    def test_fail(self): self.assertEqual(add(1, 1), 3)\n' > pkg/tests/test_m.py
cd pkg; python3 -m unittest discover -s tests 2>&1 | grep -E '^(Ran|FAILED|OK)'; echo "unittest rc=$?"; cd ..
python3 -m json.tool <<'J'
{"b": 1, "a": [1, 2]}
J
python3 -c 'import compileall, sys; print(compileall.compile_dir("pkg", quiet=1))'
mkdir np; cd np; npm init -y >/dev/null 2>&1; echo "npm init rc=$?"; node -e 'console.log(require("./package.json").name)'
printf 'const test = require("node:test"); const assert = require("assert"); test("adds", () => assert.strictEqual(1 + 1, 2));\n' > t.test.js; node --test t.test.js 2>&1 | grep -E '^# (pass|fail)'; cd ..
printf 'all: out\nout: in\n\tcp in out\n' > Makefile; echo data > in; make 2>&1; make 2>&1; echo "make rc=$?"
printf '--- a\n+++ b\n@@ -1 +1 @@\n-data\n+patched\n' > p.diff; patch in < p.diff; cat in
echo '{"a":{"b":[1,2]}}' | jq -c '.a.b' 2>&1; sqlite3 :memory: 'select 1+1' 2>&1; echo '2^10' | bc 2>&1
zip -q z.zip in 2>&1; unzip -l z.zip 2>&1 | tail -n 1; perl -e 'print "perl ", 1+1, "\n"' 2>&1
