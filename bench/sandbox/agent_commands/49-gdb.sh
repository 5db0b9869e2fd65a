# gdb -batch on python3: a breakpoint on libc's write, its arguments, a backtrace, finish, stepi, a second hit, a watchpoint-free continue, attach to a sleeping process, a core-less crash, and threads
cat > w.py <<'PY'
import os, threading
os.write(1, b'first\n'); os.write(1, b'second\n')
t = threading.Thread(target=os.write, args=(1, b'from thread\n')); t.start(); t.join()
PY
gdb -q -batch -ex 'set pagination off' -ex 'break write' -ex run -ex 'print $x0' -ex 'x/s $x1' -ex 'print $x2' -ex 'info threads' -ex finish -ex 'print $x0' -ex continue -ex 'x/s $x1' -ex 'delete' -ex continue --args python3 w.py 2>&1 \
  | grep -E '^\$|^0x[0-9a-f]*:|^Breakpoint 1,|Run till exit|exited|^first|^second|^from thread|^\*? *[0-9]+ +Thread' | sed 's/0x[0-9a-f]\{6,\}/ADDR/g; s/ in [^ ]* (/ (/; s/process [0-9]*/process P/; s/Thread ADDR (LWP [0-9]*)/Thread T/; s/  */ /g; s/ at [^ ]*$//' | sed 's/^\(.*Breakpoint 1,\).*/\1/'
echo "gdb rc=$?"
gdb -q -batch -ex 'break write' -ex run -ex 'stepi' -ex 'stepi' -ex 'print $pc == $pc' -ex 'kill' --args python3 w.py 2>&1 | grep -cE '^0x[0-9a-f]+ in |^\$1 = 1'
gdb -q -batch -ex run -ex bt --args python3 -c 'import ctypes; ctypes.string_at(0)' 2>&1 | grep -E 'received signal' | sed 's/  */ /g'
sleep 5 & p=$!; sleep 0.3; gdb -q -batch -p $p -ex 'info inferiors' -ex detach 2>&1 | grep -E '^\* *1|Detaching|Inferior 1' | sed 's/process [0-9]*/process P/g; s/  */ /g; s/\[Inferior 1 (process P) detached\]/detached/' | cut -c1-40
kill -0 $p && echo "still running"; kill $p; wait $p; echo "sleep rc=$?"
gdb -q -batch -ex 'catch signal SIGUSR1' -ex run -ex 'continue' --args sh -c 'trap "echo handled" USR1; kill -USR1 $$; echo after' 2>&1 | grep -E 'Catchpoint 1 \(signal|^handled|^after|exited' | sed 's/process [0-9]*/process P/; s/ *0x[0-9a-f]* in .*//'
