# comm, join, paste, split, checksums, tee, env, ulimit, dd, truncate, fifos, read -t, xargs -P, flock, date
printf 'a,3\nb,1\nc,2\n' > c.csv; sort -t, -k2 c.csv; sort -t, -k2 -n -r c.csv | head -n1
printf '1\n2\n3\n' > x; printf '2\n3\n4\n' > y; comm -12 x y; comm -3 x y | tr '\t' T; paste x y | tr '\t' T; join x y
seq 1 10 | split -l 4 - part; ls part*; cat partab; md5sum x; sha256sum y | cut -c1-16; sha1sum x | cut -c1-8
cmp x y; echo "cmp rc=$?"; echo tee | tee t1 t2 >/dev/null; cat t1 t2; echo more | tee -a t1 >/dev/null; wc -l t1
env -i PATH=/usr/bin:/bin sh -c 'env | sort'; env FOO=bar sh -c 'echo $FOO'; nice -n 5 sh -c 'echo niced'; nohup sh -c 'echo nohup' > n.out 2>&1; cat n.out
ulimit -n; ulimit -s; install -m 750 x inst; stat -c %a inst; realpath ./x; basename /a/b/c.txt .txt; dirname /a/b/c.txt
seq -w 8 10; printf '%05.2f|%-4s|%x|%o|%c\n' 3.14159 ab 255 8 zed; printf 'ab\001\n' | od -c | head -n 1; printf 'hi\n' | hexdump -C
dd if=/dev/zero of=z bs=1024 count=3 2>/dev/null; stat -c %s z; dd if=x of=x2 bs=1 skip=2 2>&1 | tail -n 1; cat x2; truncate -s 10 z; stat -c %s z; truncate -s +5 z; stat -c %s z
ln -sf x lk; ln -sf y lk; readlink lk; cp -u x newer; touch -d '2000-01-01' newer; cp -u x newer; cat newer | wc -l
mkfifo ff; (echo through fifo > ff &); cat ff; exec 4<x; read -r l <&4; echo "fd4 $l"; exec 4<&-
read -t 1 v < /dev/null; echo "read rc=$?"; sleep 10 & kill -0 $!; echo "k0=$?"; kill %1; wait; echo "jobs done"
trap '' INT; kill -INT $$; echo "ignored int"; trap - INT
seq 1 6 | xargs -n 2 echo; seq 1 4 | xargs -P 2 -n 1 sh -c 'echo p$0' | sort; echo a b | xargs -I{} echo [{}]
find . -maxdepth 1 -name 'part*' -newer x | wc -l; find . -name 'part*' -delete; ls part* 2>&1 | wc -l
flock lockf -c 'echo locked'; echo "flock rc=$?"; (flock -n 9 || echo busy) 9>lockf2
which nosuch; echo "which rc=$?"; expr 3 + 4; expr length hello; test 5 -gt 3 && echo gt; [ -z "" ] && echo empty
echo $(( $(date +%s) > 1000000 )); date -u -d '1970-01-02' +%s; TZ=UTC date -d '@0' ; cal 2 2024 | head -n 2
du -a . | wc -l >/dev/null; echo done
