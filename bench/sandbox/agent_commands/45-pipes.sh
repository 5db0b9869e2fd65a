# pipelines whose readers exit early, SIGPIPE statuses, pipefail, set -e in functions and subshells, traps on INT and TERM, kill %1, wait -n
yes | head -n 3; echo "yes rc=$?"
seq 1 100000 | head -n 1; echo "seq rc=$?"
set -o pipefail 2>/dev/null; yes | head -n 1 > /dev/null; echo "pipefail yes rc=$?"; false | true; echo "pipefail false rc=$?"; true | true; echo "ok rc=$?"; set +o pipefail
sh -c 'yes; echo "yes ended $?" >&2' | head -c 10 > /dev/null; echo "sh rc=$?"
python3 -c 'import sys
for i in range(100000): print(i)' | head -n 2; echo "py rc=$?"
python3 -c 'import signal, sys; signal.signal(signal.SIGPIPE, signal.SIG_DFL)
for i in range(100000): print(i)' | head -n 1; echo "py dfl rc=$?"
sh -c 'set -o pipefail; python3 -c "import signal; signal.signal(signal.SIGPIPE, signal.SIG_DFL)
while True: print(1)" | head -n 1 > /dev/null; echo "inner $?"'
sh -c 'trap "" PIPE; yes 2>/dev/null | head -n 1 >/dev/null; echo "ignored pipe ok"'
sh -c 'trap "" PIPE; exec yes' 2>&1 | head -n 1; echo "exec ignored rc=$?"
sh -c 'sleep 0.2; echo late' | true; echo "reader gone rc=$?"
cat /dev/zero | head -c 100000 | wc -c
printf 'a\nb\n' | { head -n 1; cat; }
sh -c 'set -e; f() { false; echo "in f after false"; }; f; echo after f'; echo "f rc=$?"
sh -c 'set -e; f() { false; echo "in f"; }; if f; then echo then; fi; f || echo or; echo end'; echo "cond rc=$?"
sh -c 'set -e; (false); echo no'; echo "sub rc=$?"
sh -c 'set -e; x=$(false); echo "assign $?"'; echo "subst rc=$?"
sh -c 'set -e; ! true; echo negated'; echo "neg rc=$?"
sh -c 'trap "echo INT; exit 130" INT; trap "echo TERM; exit 143" TERM; kill -INT $$; echo no'; echo "int rc=$?"
sh -c 'trap "echo caught TERM" TERM; kill -TERM $$; echo continued'; echo "cont rc=$?"
sh -c 'trap "echo bye \$?" EXIT; trap "exit 2" INT; kill -INT $$'; echo "exit trap rc=$?"
sh -c 'sleep 5 & kill %1; wait %1; echo "percent $?"'
sh -c 'sleep 5 & sleep 5 & kill %1 %2; wait; echo "both $?"'
sh -c '(sleep 0.3; exit 4) & (sleep 0.1; exit 6) & wait -n 2>/dev/null; echo "first $?"; wait; echo all' 2>&1
sh -c 'sleep 5 & p=$!; trap "kill $p; echo cleanup" EXIT; exit 0'; echo "cleanup rc=$?"
timeout 0.5 sh -c 'trap "echo got TERM; exit 9" TERM; while :; do sleep 0.05; done'; echo "timeout trapped rc=$?"
timeout -s INT 0.3 sleep 5; echo "timeout int rc=$?"; timeout -k 0.2 0.2 sh -c 'trap "" TERM; sleep 1'; echo "timeout k rc=$?"
timeout 2 sh -c 'echo in; exit 0'; echo "quick rc=$?"; timeout 0.1 yes > /dev/null; echo "yes timed rc=$?"
sh -c 'exec 2>&-; echo x >&2; echo "closed stderr $?"'
