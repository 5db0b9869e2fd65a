# find -exec/-newer/-size/-perm/-mtime/-prune, xargs -0 -P -r -L, sed -i with backups and in several files, awk programs
mkdir -p p/src/a p/src/b p/build p/.git; for i in 1 2 3 4 5; do printf 'line %s\nTODO %s\n' $i $i > p/src/a/f$i.c; done
printf 'x%.0s' $(seq 1 3000) > p/src/b/big.bin; : > p/src/b/empty; chmod 755 p/src/a/f1.c; chmod 600 p/src/a/f2.c; echo o > p/build/o.o
touch -d '2020-01-01' p/src/a/f3.c; touch -d '2021-01-01' p/stamp; touch -d '2022-01-01' p/src/a/f4.c
find p -perm 755 -type f; find p -perm -u+x -type f | sort; find p -perm /g+w -type f | sort | head -n 2; find p -type f ! -perm -o+r
find p -size +2k; find p -size -1 -type f; find p -size 3000c; find p -type f -size +1k -size -4k
find p -newer p/stamp -type f | sort; find p ! -newer p/stamp -type f | sort; find p -mtime +1000 -type f | sort
find p -name .git -prune -o -name build -prune -o -type f -print | sort; find p -path '*/a/*' -name 'f[12]*' | sort
find p -name '*.c' -exec grep -l 'TODO 3' {} \; ; find p -name '*.c' -exec grep -c TODO {} + | sort; echo "rc=$?"
find p -type f -name '*.c' -newer p/stamp -exec sh -c 'echo "in $1: $(head -n 1 "$1")"' _ {} \; | sort
find p -type d -empty; find p -depth -type d | head -n 3; find p -mindepth 2 -maxdepth 2 -type d | sort; find p -iname 'F1.C'
find p -name '*.c' -print0 | xargs -0 grep -h TODO | sort -r | head -n 2; find p -name '*.c' -print0 | xargs -0 -n 2 echo | wc -l
find p -name '*.c' -print0 | sort -z | xargs -0 -P 3 -n 1 sh -c 'wc -l < "$0"' | sort | uniq -c
printf 'a b\nc\n' | xargs -L 1 echo L; : | xargs -r echo never; echo "r rc=$?"; echo 1 2 3 | xargs -n1 sh -c 'exit $(($0 == 2))'; echo "xargs rc=$?"
mkdir -p 'sp ace'; touch 'sp ace/a b.txt' 'sp ace/c.txt'; find 'sp ace' -type f -print0 | xargs -0 ls | sort
sed -i.orig 's/TODO/DONE/' p/src/a/f1.c p/src/a/f2.c; cat p/src/a/f1.c p/src/a/f2.c.orig; ls p/src/a | sort | tr '\n' ' '; echo; stat -c '%a' p/src/a/f1.c p/src/a/f2.c
sed -i -e '1i\
header' -e '$a\
footer' p/src/a/f3.c; cat p/src/a/f3.c; sed -i '/line/d' p/src/a/f4.c; cat p/src/a/f4.c; sed -n '/TODO/{s/TODO/X/;p}' p/src/a/f5.c
ln -s f5.c p/src/a/l5; sed -i 's/line/LINE/' p/src/a/l5; test -L p/src/a/l5; echo "still link rc=$?"; cat p/src/a/f5.c
sed -i.b -n '2p' p/src/a/f5.c; cat p/src/a/f5.c; sed -E 's/([a-z]+) ([0-9]+)/\2-\1/' p/src/a/f5.c.b; sed 's/\(.*\)/[\1]/;y/abc/ABC/' p/src/a/f5.c.b
printf 'alice 30 eng\nbob 25 ops\ncarol 35 eng\ndave 40 ops\n' > people
awk '{sum[$3]+=$2; n[$3]++} END {for (k in sum) printf "%s %d %.1f\n", k, n[k], sum[k]/n[k]}' people | sort
awk 'NR==2, NR==3 {print NR": "$1}' people; awk '$2 > 28 && /eng/' people; awk -v OFS=, '{$2 = $2 * 2; print}' people | head -n 2
awk 'BEGIN {while ((getline l < "people") > 0) c++; print "lines", c; printf "%5.2f|%-6s|%x\n", 3.14159, "ab", 255}'
awk '{print length($1), toupper(substr($1, 1, 1)) substr($1, 2), index($1, "o")}' people; awk 'BEGIN {split("a:b:c", p, ":"); print p[3], length(p)}'
awk '{gsub(/[aeiou]/, "_", $1); print $1}' people | paste -sd' '; awk 'END {print NR, NF, $0}' people; awk -F'\t' '{print NF}' people | uniq
awk '{print > ("out_" $3)} END {close("out_eng"); while ((getline x < "out_eng") > 0) print "eng:", x}' people; cat out_ops
awk 'function f(n) { return n <= 1 ? 1 : n * f(n - 1) } BEGIN { print f(10); print 2^31, int(-3.7), 7 % 3, "10" + 0 < "9" + 0 }'
awk 'BEGIN { cmd = "sort -r people"; while ((cmd | getline l) > 0) print "got", l; close(cmd); print "x" | "cat"; system("echo sys") }'
