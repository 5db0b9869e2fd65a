# grep -rn, --include (busybox has none), -l, -c, -q, -v, -w, exit codes
mkdir -p src/sub; printf 'int main() {\n  return 0; // TODO\n}\n' > src/m.c; printf 'TODO one\nnone\n' > src/sub/n.h; printf 'TODO py\n' > src/p.py
grep -rn TODO src | sort; grep -rn --include='*.c' TODO src; grep -rn --include='*.[ch]' TODO . | sort
grep -rl TODO . | sort; grep -c TODO src/sub/n.h; grep -q nothing src/m.c; echo "rc=$?"; grep -r nothing src; echo "rc=$?"
grep -n -i todo src/p.py; grep -E 'ma(i|x)n' src/m.c; grep -v TODO src/sub/n.h; grep -w one src/sub/n.h
grep -rn --exclude-dir=sub TODO src | sort; grep nosuch nofile; echo "rc=$?"
