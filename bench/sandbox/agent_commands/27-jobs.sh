# background jobs, nohup, wait, jobs, trap and kill of a background job, signals to groups, here-docs, process substitution, redirections
sleep 0.3 & a=$!; sleep 0.1 & b=$!; (exit 3) & c=$!; wait $c; echo "c=$?"; wait $b; echo "b=$?"; wait $a; echo "a=$?"; wait; echo "all=$?"
sleep 5 & jobs | sed 's/\[\([0-9]*\)\]. */[\1] /'; kill %1; wait %1; echo "job rc=$?"; jobs; wait 12345678 2>/dev/null; echo "nochild rc=$?"
sh -c 'trap "" HUP; kill -HUP $$; echo out; echo err >&2' > nh.out 2> nh.err; echo "nohup rc=$?"; cat nh.out nh.err
sh -c 'trap "echo child got TERM; exit 4" TERM; echo ready > ready; while :; do sleep 0.05; done' & p=$!
while [ ! -s ready ]; do sleep 0.05; done; kill $p; wait $p; echo "trapped rc=$?"
sh -c 'trap "" TERM; sleep 0.3; echo survived' & p=$!; sleep 0.1; kill $p; wait $p; echo "ignored rc=$?"
sh -c 'sleep 5' & p=$!; kill -STOP $p; sleep 0.1; sed -n 's/^State:\t\(.\).*/\1/p' /proc/$p/status; kill -CONT $p; kill -KILL $p; wait $p; echo "stopped then killed rc=$?"
trap 'echo INT caught' INT; kill -INT $$; trap 'echo HUP caught; trap - HUP' HUP; kill -HUP $$; trap; echo "after hup"
sh -c 'kill -HUP $$; echo not here'; echo "hup rc=$?"; sh -c 'kill -USR1 $$'; echo "usr1 rc=$?"; sh -c 'kill -PIPE $$'; echo "pipe rc=$?"; sh -c 'kill -SEGV $$' 2>/dev/null; echo "segv rc=$?"
sh -c 'trap "echo exit trap \$?" EXIT; exit 5'; echo "rc=$?"; sh -c 'trap "echo term; exit 1" TERM; trap "echo exit" EXIT; kill $$'; echo "rc=$?"
sh -c 'set -m 2>/dev/null; sleep 5 & echo $! > pg; wait' & g=$!; while [ ! -s pg ]; do sleep 0.05; done; kill $(cat pg); wait $g; echo "inner killed rc=$?"
kill -0 $$; echo "self rc=$?"; kill -0 99999999 2>/dev/null; echo "none rc=$?"; kill -l 15; kill -l TERM 2>/dev/null; kill -9; echo "noarg rc=$?"
( sleep 0.1; echo late ) & echo early; wait; { sleep 0.1; echo grouped; } & wait $!; echo "g rc=$?"
for i in 1 2 3; do (sleep 0.$i; echo "bg $i"; exit $i) & done; wait; echo "loop done"
cat <<EOT | tr a-z A-Z
upper $((6*7))
EOT
cat <<'EOT' > heredoc.txt
$NOT expanded `nor this`
EOT
cat heredoc.txt; cat <<-EOT
	stripped
	EOT
x=$(cat <<EOT2
inner
EOT2
); echo "x=$x"
while read -r a b; do echo "$b $a"; done < <(printf '1 one\n2 two\n'); diff <(printf 'a\nb\n') <(printf 'a\nc\n'); echo "diff rc=$?"
wc -l < <(seq 1 5); paste <(seq 1 3) <(seq 4 6) | tr '\t' ,; cat < <(echo ps1) < <(echo ps2)
exec 5> fd5; echo five >&5; exec 5>&-; cat fd5; exec 6< fd5; read -r v <&6; echo "read $v"; exec 6<&-; echo x >&6; echo "closed rc=$?"
echo both > both 2>&1; ls nosuch > out 2>&1; wc -l < out; ls nosuch 2>&1 >/dev/null | wc -l; echo append >> both; cat both; : > both; wc -c < both
echo data > rw; exec 7<> rw; read -r l <&7; echo "rw $l"; exec 7>&-; set -C; echo no > rw 2>/dev/null; echo "noclobber rc=$?"; echo yes >| rw; set +C; cat rw
true | false | true; echo "pipe rc=$?"; false | true; echo "$?"; ! true; echo "not rc=$?"; (exit 300); echo "wrap $?"; sh -c 'exit -1' 2>/dev/null; echo "neg $?"
v=$(sh -c 'echo out; exit 7'); echo "subst $? $v"; f() { local x=in; echo "$x"; }; x=out; f; echo $x; echo "${u:-default} ${u-unset} ${#x} ${x:1:1}"
set -- "a b" c; for a in "$@"; do echo "[$a]"; done; echo 1:2 | { IFS=: read -r p q; echo "$q $p"; }; printf '%s|' $(echo 'x  y'); echo
time_out=$(timeout 0.2 sh -c 'sleep 5; echo no'; echo $?); echo "timeout $time_out"; timeout -s KILL 0.2 sleep 5; echo "kill rc=$?"; timeout 1 sh -c 'exit 3'; echo "pass rc=$?"
