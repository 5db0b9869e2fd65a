# sort -u/-k/-t/-s/-V/-h, uniq -c/-d/-u/-f, tr, cut, paste, join, comm, head/tail -c/-n +N, wc on many files, fold, nl, tac, expand
printf 'b:2:x\na:10:y\nc:1:z\na:2:w\nb:2:x\n' > t; sort t; sort -u t; sort -t: -k2 -n t; sort -t: -k2,2n -k1,1 t; sort -t: -k1,1 -s t; sort -t: -k3r t | head -n 2
sort -t: -k2 -n -u t; sort -c t; echo "sorted rc=$?"; sort t | sort -c; echo "rc=$?"; sort -m <(printf '1\n3\n') <(printf '2\n4\n') | tr '\n' ' '; echo
printf 'v1.10\nv1.2\nv1.9\n' | sort -V; printf '2K\n1M\n3\n' | sort -h; printf 'B\na\nC\n' | sort -f; printf '10\n9\n-1\n' | sort -g; printf 'x\n\ny\n' | sort -r
sort t | uniq -c; sort t | uniq -d; sort t | uniq -u; printf 'a x\nb x\nc y\n' | uniq -f 1 -c; printf 'A\na\n' | uniq -i; sort -o t2 t; wc -l t2
echo 'Hello, World 123' | tr -d '[:digit:]'; echo 'aabbcc' | tr -s 'a-c'; echo hello | tr 'a-y' 'b-z'; echo 'a b  c' | tr -s ' ' '\n'; echo abc | tr -c 'a\n' '*'
printf 'x\0y\0' | tr '\0' '\n'; echo 'MiXeD' | tr '[:upper:][:lower:]' '[:lower:][:upper:]'
echo 'a,b,c,d' | cut -d, -f2-3; echo 'a,b,c,d' | cut -d, -f1,4; echo abcdef | cut -c2-4; echo abcdef | cut -c-2,5-; printf 'a\tb\n' | cut -f2; echo 'x y' | cut -d' ' -f3; echo 'nodelim' | cut -d, -s -f1; echo "s rc=$?"
printf '1\n2\n3\n' > n; printf 'a\nb\n' > l; paste n l | tr '\t' '|'; paste -d, n l; paste -s n; paste -sd+ n | bc; paste - - < n
printf '1 one\n2 two\n4 four\n' > j1; printf '1 uno\n3 tres\n4 cuatro\n' > j2; join j1 j2; join -a1 j1 j2; join -v2 j1 j2; join -o 1.2,2.2 j1 j2
printf 'k,1\nm,2\n' > c1; printf 'k,x\nz,y\n' > c2; join -t, c1 c2; join -1 2 -2 1 <(printf 'a 1\nb 2\n') <(printf '1 X\n2 Y\n')
printf 'a\nb\nd\n' > s1; printf 'b\nc\nd\n' > s2; comm s1 s2 | tr '\t' _; comm -23 s1 s2; comm -13 s1 s2; comm -12 s1 s2
seq 1 20 > s; head -n 3 s | tr '\n' ' '; head -n -17 s | tr '\n' ' '; tail -n 3 s | tr '\n' ' '; tail -n +18 s | tr '\n' ' '; tail -3 s | tr '\n' ' '; echo
head -c 5 s | od -c | head -n 1; head -c -45 s | tail -c 4 | od -c | head -n 1; tail -c 6 s | tr '\n' ' '; tail -c +48 s | tr '\n' ' '; echo
head -n 1 s n l; tail -n 1 s n; head -q -n 1 n l; tail -n 0 s; echo "zero rc=$?"; head nosuch; echo "rc=$?"
printf 'one two\nthree\n' > w1; printf 'four\n' > w2; printf 'no newline' > w3; wc w1 w2 w3; wc -l w1 w2 w3 | tail -n 1; wc -w w*; wc -c < w3; wc -L w1; cat w1 w2 | wc -l; wc nosuch w1; echo "rc=$?"
seq 1 200 > many; for i in $(seq 1 30); do head -n $i many > m$i; done; wc -l m* | tail -n 1; cat m* | wc -c; wc -c m1 m30 | sort -n
echo 'the quick brown fox jumps' | fold -w 10; echo 'the quick brown fox jumps' | fold -s -w 10; printf 'a\n\nb\n' | nl; printf 'a\n\nb\n' | nl -ba; tac n | tr '\n' ' '; echo
printf 'a\tb\n' | expand -t 4 | od -c | head -n 1; printf 'a       b\n' | unexpand -a | od -c | head -n 1; printf 'x\n' | rev; shuf -i 1-5 | sort -n | tr '\n' ' '; echo
printf '%s\n' 3 1 2 | sort -n | tee sorted | tail -n 1; cat sorted | tr '\n' ' '; echo; printf 'b\na\n' | sort -o same; cat same 2>&1; printf 'z\ny\n' > inplace; sort -o inplace inplace; cat inplace
