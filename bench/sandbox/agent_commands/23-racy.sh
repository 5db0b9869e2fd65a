# git status right after edits in the same second, renames, modes, links, stash -u, refresh
export GIT_CONFIG_NOSYSTEM=1 HOME=$W
git config --global user.name A; git config --global user.email a@example.com
git init -q r; cd r; for i in $(seq 1 20); do echo "v$i" > f$i; done; git add -A; git commit -qm one
for i in 1 2 3; do sed -i 's/v/w/' f$i; git status --porcelain | tr '\n' ' '; echo; done
echo v9 > f9; git status --porcelain; echo w10 > f10; git diff --stat | tail -n 1
git add -A; git commit -qm two; git status --porcelain; echo "clean rc=$?"
mv f11 g11; git status --porcelain; git add -A; git status --porcelain; chmod +x f12; git status --porcelain; git diff f12 | grep mode
ln -s f13 l13; git add l13; git ls-files -s l13 | cut -c1-6; git commit -qm three; rm l13; git checkout -- l13; readlink l13
git stash -q -u 2>&1; echo new > untracked; git stash -q -u; ls untracked 2>&1 | wc -l; git stash pop -q; cat untracked
git update-index --refresh >/dev/null; echo "refresh rc=$?"; touch f14; git status --porcelain; echo "touched rc=$?"
stat -c '%y' f14 | grep -c '\.[0-9]\{9\}'
