# tar with gzip, xz, excludes, appends and modes; cpio, ar; ln -s and readlink -f; chmod, touch -d, stat -c; du, df, mktemp
mkdir -p proj/src/sub proj/doc; echo main > proj/src/m.c; echo h > proj/src/sub/h.h; echo doc > proj/doc/r.md;
chmod 700 proj/src/sub; chmod 644 proj/src/m.c; chmod 4755 proj/doc/r.md 2>/dev/null; touch -d '2019-05-06 07:08:09' proj/src/m.c; ln -s ../src/m.c proj/doc/link
tar -czf p.tgz proj; echo "rc=$?"; tar -tzf p.tgz | sort; tar -tvzf p.tgz | awk '{print $1, $NF}' | sort -k2
mkdir x1; tar -xzf p.tgz -C x1; stat -c '%a %Y %n' x1/proj/src/m.c; stat -c '%a %n' x1/proj/src/sub x1/proj/doc/r.md; readlink x1/proj/doc/link; cat x1/proj/doc/link
tar -xzf p.tgz -O proj/src/m.c; tar -xzf p.tgz -C x1 proj/doc/r.md; echo "one rc=$?"; tar -xzf p.tgz -C x1 proj/nosuch; echo "missing rc=$?"
cd proj && tar -cf ../p.tar src && tar -rf ../p.tar doc 2>/dev/null; echo "append rc=$?"; cd ..; tar -tf p.tar | sort | tr '\n' ' '; echo
tar -cJf p.txz proj 2>/dev/null || tar -cf - proj | xz > p.txz; xz -dc p.txz | tar -t | sort | head -n 3; tar -cjf p.tbz proj; tar -tjf p.tbz | wc -l
tar -czf - proj | tar -xzf - -C x1 --strip-components=1 2>&1; ls x1 | sort | tr '\n' ' '; echo; gzip -l p.tgz >/dev/null; echo "gzip -l rc=$?"
tar -czf bad.tgz nosuchdir; echo "bad rc=$?"; printf 'garbage' > g.tgz; tar -xzf g.tgz; echo "garbage rc=$?"; gzip -t p.tgz; echo "test rc=$?"
find proj -depth -print | sort | cpio -o -H newc > p.cpio 2>/dev/null; echo "cpio rc=$?"; mkdir x2; cd x2; cpio -id < ../p.cpio 2>/dev/null; echo "in rc=$?"; find . | sort; cd ..
cpio -t < p.cpio 2>/dev/null | sort | head -n 3; readlink x2/proj/doc/link; stat -c %a x2/proj/src/sub
echo o1 > a.o; echo o2 > b.o; ar rcs lib.a a.o b.o; echo "ar rc=$?"; ar t lib.a; mkdir x3; cd x3; ar x ../lib.a; cat a.o b.o; cd ..; ar p lib.a b.o
mkdir -p l/real/d; echo t > l/real/d/f; ln -s real l/s1; ln -s s1/d l/s2; ln -s ../real/d/f l/real/rel; ln -s loop1 l/loop2; ln -s loop2 l/loop1; ln -s /nonexistent/x l/dang
readlink -f l/s2/f | sed "s#$W#W#"; readlink -f l/real/rel | sed "s#$W#W#"; readlink -f l/dang; echo "dang rc=$?"; readlink -f l/loop1; echo "loop rc=$?"; readlink l/s2; readlink l/real; echo "notlink rc=$?"
realpath l/s2/../s2 | sed "s#$W#W#"; cat l/s2/f; cat l/loop1; echo "cat loop rc=$?"; ln -sfn real l/s1; ln -s real l/s1 2>&1 | sed 's/:.*//'; ls l/s1 | head -n 1; ln -sfn d l/s1; readlink l/s1
ln l/real/d/f l/hard; stat -c %h l/real/d/f; ln -s f l/real/d/f 2>/dev/null; echo "exists rc=$?"; rm l/s2; test -e l/real/d/f; echo "target kept rc=$?"; ls -l l/dang | awk '{print $1, $(NF-2), $NF}'
touch -d '2001-02-03 04:05:06' m1; touch -d '2001-02-03 04:05:06.123456789' m2; stat -c '%Y %y' m1 m2 | sed 's/ [+-][0-9]*$//'; touch -a -d '2010-01-01 10:00:00' m1; stat -c '%X %Y' m1
touch -m -d '@1000000000' m1; stat -c '%X %Y' m1; touch -c nosuchfile; ls nosuchfile 2>&1 | wc -l; touch -h -d '2000-01-01 00:00:00' l/dang; stat -c %Y l/dang
touch mm; for m in 0 1 7 17 644 755 1777 2755 u=r,g=w,o=x a+x go-w =; do chmod $m mm; stat -c "$m %a %A" mm; done; chmod 999 mm; echo "bad rc=$?"
mkdir -p cm/a/b; touch cm/a/f cm/a/b/g; chmod -R go-rwx cm; stat -c '%a %n' cm cm/a cm/a/f cm/a/b/g; chmod -R u-w cm/a/b; stat -c %a cm/a/b; chmod -R u+w cm
stat -c '%s %b %B %F %h %u %g %U %G %n' m1 cm l/s1; stat -L -c '%F' l/s1; stat -c '%N' l/s1 l/dang; stat -c '%i' m1 | grep -c '^[0-9]*$'; stat nosuch; echo "stat rc=$?"
stat -t m1 | awk '{print $2, $3}'; stat -c '%w' m1 >/dev/null; echo "birth rc=$?"; stat -f -c '%b' . | grep -c '^[0-9]*$'
mkdir -p du/a/b; head -c 10000 /dev/zero > du/a/z; head -c 100 /dev/zero > du/a/b/y; du -s du | awk '{print ($1 >= 10)}'; du -a du | awk '{print $2}' | sort; du -sk du/a/b | awk '{print $2}'
du -h -d 1 du | awk '{print $2}' | sort; du -c du/a du/a/b | tail -n 1 | awk '{print $2}'; du -b du/a/z 2>/dev/null | awk '{print $1}'; du nosuch; echo "du rc=$?"
df . | awk 'NR == 2 {print ($2 > 0), ($4 >= 0), NF}'; df -k / | head -n 1 | awk '{print $1, $NF}'; df -h . >/dev/null; echo "df rc=$?"; df nosuch; echo "df missing rc=$?"
t=$(mktemp); case $t in /tmp/tmp.*) echo tmp ok;; *) echo "tmp $t";; esac; rm "$t"; t=$(mktemp -p . x.XXXXXX); ls x.* | wc -l; stat -c %a "$t"; rm "$t"
d=$(TMPDIR=$W mktemp -d); case $d in $W/tmp.*) echo tmpdir ok;; esac; stat -c %a "$d"; rmdir "$d"; mktemp -u | grep -c tmp; mktemp /nonexistent/XXXXXX 2>/dev/null; echo "mktemp rc=$?"; mktemp foo; echo "few X rc=$?"; ls foo 2>&1 | wc -l
