# sort, uniq, head, tail, wc, sed -i, awk, cut, tr
printf 'b\na\nc\na\nb\nb\n' > f
sort -u f; sort f | uniq -c; sort -r f | head -n 2; tail -n 2 f; wc f; wc -l < f
head -c 3 f; echo; tail -c 4 f
seq 1 100 > n; head -n -95 n; tail -n +98 n; sed -n '5,7p' n; awk '{s+=$1} END {print s}' n
sed -i 's/a/A/g' f; cat f; sed -i.bak '1d' f; cat f f.bak | wc -l
awk -F: '{print $1, NF}' /etc/passwd | head -n 3
printf 'x y z\n1 2 3\n' | awk '{print $2; print NR}'
printf 'k=v\n' | cut -d= -f2; echo hello | tr a-z A-Z; echo abc | rev
printf '3\n10\n2\n' | sort -n; printf 'b 2\na 1\n' | sort -k2n
