# strace of small commands, the syscall names sorted and deduplicated; -f through a fork, -c's table, -e filters, -p on a running process
strace -o tr true; echo "rc=$?"; sed -n 's/^\([a-z_0-9]*\)(.*/\1/p' tr | sort -u | tr '\n' ' '; echo
strace -f -o trf sh -c 'echo hi > /dev/null; ls / > /dev/null; cat /dev/null | wc -c; exit 3'; echo "f rc=$?"; sed -n 's/^[0-9]* *\([a-z_0-9]*\)(.*/\1/p' trf | grep -E '^(execve|clone|clone3|fork|vfork|wait4|exit_group|write|pipe2|dup2|dup3)$' | sort -u | tr '\n' ' '; echo
grep -c 'exited with 3' trf; grep -c '+++ exited with 0 +++' trf; cut -d' ' -f1 trf | sort -u | wc -l; grep -c 'SIGCHLD' trf | sed 's/^[1-9][0-9]*$/some/'
strace -e trace=openat,close -o tro cat /dev/null; echo "e rc=$?"; sed -n 's/^\([a-z_0-9]*\)(.*/\1/p' tro | sort -u | tr '\n' ' '; echo
grep -c 'openat(AT_FDCWD, "/dev/null", O_RDONLY' tro
strace -e trace=write -o trw echo hello; sed 's/ *= *\([0-9-]*\)$/ = \1/' trw | grep -v '^+++'
strace -o trs sh -c 'kill -TERM $$'; echo "sig rc=$?"; grep -c 'killed by SIGTERM' trs
strace -e signal=none -e trace=none -o trn sleep 0.1; echo "none rc=$?"; wc -l < trn
strace -qq -e trace=exit_group sh -c 'exit 0' 2>&1; echo "qq rc=$?"
strace -e inject=openat:error=ENOENT -o /dev/null cat /etc/hostname 2>&1 | sed 's/^.*: //'; echo "inject rc=$?"
sleep 3 & p=$!; sleep 0.3; timeout 1 strace -p $p -o trp 2>err; echo "attach rc=$?"; sed 's/Process [0-9]*/Process P/' err; kill -0 $p && echo "still alive"; kill $p; wait $p; echo "wait rc=$?"
strace -o /dev/null nosuchcmd 2>&1 | sed 's/^strace: //'; echo "missing rc=$?"
