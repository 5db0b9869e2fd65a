# ps, pkill, id, free, /proc/self, ls -R, umask, traps in sh -c, a killed process group, setsid, tty
sleep 30 & s=$!
ps | grep -c 'sleep 30'; ps -o pid,ppid,stat,comm | grep sleep | awk '{print ($2=='$$'), $3, $4}'
pgrep sleep >/dev/null; echo "pgrep rc=$?"; pkill -f 'sleep 30'; wait $s; echo "pkill wait=$?"
nproc >/dev/null; echo "nproc rc=$?"; id -u; whoami; hostname >/dev/null; echo "host rc=$?"; uname -s -m
free -m | head -n 1 | awk '{print $1, $2}'; uptime >/dev/null; echo "uptime rc=$?"; test -r /proc/cpuinfo; echo "cpuinfo $?"
cat /proc/self/status | grep -c '^Pid:'; readlink /proc/self/exe; cat /proc/self/cmdline | tr '\0' ' '; echo
ls -la . | head -n 1; mkdir -p r/s; touch r/s/f r/g; ls -R r; ls -1 r; ls -d r/*/; ls -l r | awk 'NR>1 {print $1}'
stat -f -c %T / >/dev/null; echo "statfs rc=$?"; df -P / | awk 'NR==1 {print $1, $2}'
( ulimit -v 100000; echo inner ) ; echo "ulimit rc=$?"; umask; umask 077; touch um; stat -c %a um
sh -c 'trap "echo TERM caught; exit 9" TERM; kill -TERM $$; sleep 1'; echo "rc=$?"
sh -c 'sleep 20 & sleep 20 & wait' & g=$!; sleep 0.3; kill -- -$g 2>/dev/null || kill $g; wait $g; echo "group rc=$?"
setsid sh -c 'echo in setsid' ; echo "setsid rc=$?"; tty; echo "tty rc=$?"; stty size 2>&1 | head -n 1; echo "stty rc=$?"
printf 'abc' | od -An -tx1; printf '\xe2\x82\xac\n' | wc -c; echo "é" | wc -m; LC_ALL=C.UTF-8 sh -c 'echo ok'
script -q -c 'echo in script' /dev/null 2>&1 | tr -d '\r'; echo "script rc=$?"
