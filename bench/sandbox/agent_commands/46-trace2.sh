# strace -f through python threads and subprocesses, -c's counts, %process and %file classes, -y paths, -e status, gdb -batch on a crashing and an exiting program
strace -f -o trt python3 -c 'import threading; t = [threading.Thread(target=print, args=(i,)) for i in range(3)]; [x.start() for x in t]; [x.join() for x in t]' | sort; echo "threads rc=$?"
cut -d' ' -f1 trt | sort -u | wc -l; grep -c 'clone.*CLONE_THREAD' trt | sed 's/^[3-9]$/3+/'; grep -c '+++ exited with 0 +++' trt
strace -f -e trace=%process -o trp python3 -c 'import subprocess; print(subprocess.run(["sh", "-c", "exit 5"]).returncode)'; echo "process rc=$?"
sed -n 's/^[0-9]* *\([a-z_0-9]*\)(.*/\1/p' trp | sort -u | tr '\n' ' '; echo; grep -c 'exited with 5' trp
strace -c -o trc sh -c 'for i in 1 2 3; do cat /dev/null; done'; echo "c rc=$?"; grep -E ' (execve|wait4|exit_group)$' trc | awk '{print $NF, $(NF-1) ~ /^[0-9]+$/ ? $(NF-1) : $(NF-2)}' | sort
strace -e trace=%file -o trfile cat /etc/hostname > /dev/null; grep -c 'openat(AT_FDCWD, "/etc/hostname"' trfile
echo x > yfile; strace -y -e trace=read -o try head -c 2 yfile > /dev/null; grep -c 'read(3</.*yfile>, "x\\n"' try; strace -yy -e trace=connect,sendto -o tru python3 -c 'import socket; s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM); s.bind("ysock"); s.sendto(b"z", "ysock")'; grep -c 'sendto(3<' tru
strace -f -e status=failed -o trs sh -c 'cat /nosuch 2>/dev/null; true'; grep -c 'open.*"/nosuch".* = -1 ENOENT' trs; grep -v '+++\|---' trs | grep -vc ' = -1 '
strace -o trz sh -c 'exec 3>zfile; echo hi >&3'; grep -c 'write(1, "hi\\n", 3) = 3' trz; grep -c 'dup3\|dup2\|fcntl' trz | sed 's/^[1-9][0-9]*$/some/'
strace -e trace=kill,tgkill,rt_sigreturn -e signal=SIGUSR1 -o trk sh -c 'trap "echo usr1" USR1; kill -USR1 $$; echo after'; grep -c 'SIGUSR1' trk | sed 's/^[1-9][0-9]*$/some/'; grep -c rt_sigreturn trk
gdb -q -batch -ex run -ex 'info signals SIGSEGV' --args sh -c 'kill -SEGV $$' 2>&1 | grep -E 'received signal|^SIGSEGV' | sed 's/  */ /g'; echo "gdb rc=$?"
gdb -q -batch -ex run --args sh -c 'exit 7' 2>&1 | grep -E 'exited' | sed 's/process [0-9]*/process P/'; echo "gdb exit rc=$?"
gdb -q -batch -ex 'catch syscall write' -ex run -ex 'info registers x8' -ex continue --args sh -c 'echo hi' 2>&1 | grep -E 'Catchpoint 1 \(call|^x8|exited' | sed 's/  */ /g; s/0x[0-9a-f]* in //; s/ *[0-9]* *$//'; echo "catch rc=$?"
