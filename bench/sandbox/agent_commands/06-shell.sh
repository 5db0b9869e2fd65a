# here-documents, traps, subshells, background jobs and wait, kill, timeout, set -e, read loops
cat <<END
here $((1+2)) ${W:+set}
END
cat <<'END'
quoted $HOME
END
cat <<-END
	tabbed
	END
trap 'echo trapped EXIT' EXIT
( trap 'echo in sub' EXIT; echo sub; exit 3 ); echo "sub rc=$?"
x=1; (x=2); echo $x; echo $(echo nested $(echo deep))
sleep 0.2 & p1=$!; (sleep 0.1; exit 7) & p2=$!; wait $p2; echo "w2=$?"; wait $p1; echo "w1=$?"
sleep 5 & p=$!; kill $p; wait $p; echo "killed rc=$?"
sleep 5 & p=$!; kill -9 $p; wait $p; echo "killed9 rc=$?"
timeout 1 sleep 5; echo "timeout rc=$?"; timeout 5 true; echo "rc=$?"
sh -c 'set -e; false | true; echo after pipe; false; echo not here'; echo "set-e rc=$?"
sh -c 'exit 42'; echo "rc=$?"; sh -c 'kill -TERM $$'; echo "rc=$?"
printf 'l1\nl2 with spaces\n\nl4' > lines; while IFS= read -r line; do echo "[$line]"; done < lines
n=0; while read a b; do n=$((n+1)); echo "$a|$b"; done <<E2
one two three
four
E2
echo n=$n
trap 'echo got USR1' USR1; kill -USR1 $$; echo after
f() { return 5; }; f; echo "f=$?"; for i in 1 2 3; do [ $i = 2 ] && continue; echo $i; done
case abc in a*) echo matched;; esac; echo ${#W} >/dev/null; v=hello; echo ${v%lo} ${v#he} ${v/l/L}
{ echo group; echo err >&2; } 2>&1 | cat; exec 3>fd3; echo via3 >&3; exec 3>&-; cat fd3
set -- a b c; echo $# "$@"; shift; echo $*; echo $((7/2)) $((7%3)) $((1<<4))
command -v sh >/dev/null; echo "rc=$?"; type cd | head -n1; nosuchcmd; echo "rc=$?"
yes | head -n 2; echo "pipe rc=$?"
