# cp -a, mv, ln -s, chmod, stat -c, du, df, mktemp, touch -d, date -d, diff, errors
mkdir -p s/d; echo data > s/f; chmod 640 s/f; ln -s f s/l; touch -d '2020-02-02 02:02:02' s/f
cp -a s c; stat -c '%a %s %Y %F %N' c/f c/l c/d | sed 's/ -> .*//' ; readlink c/l
mv c/f c/g; ls c; ln -s /nonexistent c/dangling; ls -l c/dangling | awk '{print $1, $NF}'; test -e c/dangling; echo "rc=$?"; test -L c/dangling; echo "rc=$?"
chmod u+x,g-r c/g; stat -c '%a %A' c/g; chmod 0 c/g; stat -c '%a' c/g; chmod -R a+rX c; stat -c '%a' c/g c/d
du -s s | awk '{print ($1>0)}'; du -sh s >/dev/null; echo "rc=$?"; df . >/dev/null; echo "df rc=$?"; df -h / | head -n 1
t=$(mktemp); test -f "$t"; echo "rc=$?"; stat -c %a "$t"; d=$(mktemp -d); stat -c '%a %F' "$d"; rm -rf "$t" "$d"
touch -d '2001-02-03 04:05:06' x; stat -c %Y x; date -d '2001-02-03 04:05:06' +%s; date -d @981173106 -u '+%Y-%m-%d %H:%M:%S'
date -u -d '2024-02-29 12:00' '+%j %a %b'; touch -r x y; stat -c %Y y; ls -la s | wc -l
cp s/nosuch z; echo "rc=$?"; mv nosuch z; echo "rc=$?"; rm nosuch; echo "rc=$?"; rm -f nosuch; echo "rc=$?"
mkdir s; echo "rc=$?"; mkdir -p s/a/b/c; rmdir s/a/b/c s/a/b s/a; echo "rc=$?"; ln s/f hard; stat -c %h s/f
cp -r s s2; diff -r s s2; echo "rc=$?"; echo x >> s2/f; diff s/f s2/f; echo "rc=$?"
