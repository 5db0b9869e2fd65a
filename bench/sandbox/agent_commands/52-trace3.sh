# strace -f through stops and continues, signals delivered and ignored, a child killed by a signal, exec of a missing program, a vfork'd child's exec and the tracee's exit statuses; strace -p of a stopped process
strace -f -o t1 sh -c 'sleep 5 & p=$!; kill -STOP $p; kill -CONT $p; kill $p; wait $p; echo "in rc=$?"'; echo "rc=$?"
grep -oE -- '--- SIG[A-Z]+ |\+\+\+ (killed by SIG[A-Z]+|exited with [0-9]+)' t1 | sort | uniq -c | sed 's/^ *//'
strace -f -o t2 sh -c 'trap "" USR1; kill -USR1 $$; trap "echo got" USR2; kill -USR2 $$; exit 4'; echo "rc=$?"
grep -oE -- '--- SIG[A-Z0-9]+ \{si_signo=SIG[A-Z0-9]+, si_code=SI_[A-Z]+|\+\+\+ exited with [0-9]+' t2 | sort | uniq -c | sed 's/^ *//'
strace -f -o t3 sh -c 'nosuch_program_x; echo "missing rc=$?"'; echo "rc=$?"; grep -c 'execve(.*nosuch_program_x.* = -1 ENOENT' t3 | sed 's/^[1-9][0-9]*$/some/'
strace -f -o t4 sh -c 'sh -c "kill -KILL \$\$"; echo "child rc=$?"'; grep -oE '\+\+\+ (killed by SIG[A-Z]+|exited with [0-9]+)' t4 | sort | uniq -c | sed 's/^ *//'
grep -oE -- '--- SIGCHLD \{si_signo=SIGCHLD, si_code=CLD_[A-Z]+' t4 | sort -u
sh -c 'kill -STOP $$; echo resumed' & p=$!; sleep 0.3; sed -n 's/^State:\t\(.\).*/\1/p' /proc/$p/status
(sleep 0.5; kill -CONT $p) & timeout 2 strace -p $p -o t5 2> t5.err; echo "attach rc=$?"; wait $p; echo "stopped one rc=$?"
grep -oE -- '--- (SIGCONT|stopped by SIGSTOP)|\+\+\+ exited with [0-9]+' t5 | sort -u
strace -f -qq -o t6 python3 -c 'import os; p = os.fork()
if p == 0: os.execvp("true", ["true"])
print(os.waitpid(p, 0)[1])'; echo "rc=$?"; grep -c 'execve("/usr/bin/true"\|execve("/bin/true"' t6
