# git init, add, commit, log, diff, status --porcelain, branch, checkout, stash, merge, tag, reset
export GIT_CONFIG_NOSYSTEM=1 HOME=$W
git config --global user.name Agent; git config --global user.email agent@example.com; git config --global init.defaultBranch main
git init -q repo; cd repo; echo hello > a.txt; mkdir d; echo x > d/b.txt
git status --porcelain; git add -A; git status --porcelain; git commit -qm first; echo "rc=$?"
git log --oneline | wc -l; git log --format='%an <%ae> %s'
echo change >> a.txt; echo new > c.txt; git status --porcelain; git diff | tail -n 3; git diff --stat | tail -n 1
git branch feature; git checkout -q feature; git branch; git add a.txt; git commit -qm second; git checkout -q main; cat a.txt
git stash list | wc -l; echo dirty >> a.txt; git stash -q; git status --porcelain; git stash list | wc -l; git stash pop -q; git status --porcelain
git diff main feature --name-only; git checkout -q -- a.txt; git merge -q feature; git log --oneline | wc -l
git rm -q d/b.txt; git status --porcelain; git commit -qm rm; git show --stat --format=%s HEAD | head -n 2
git tag v1; git describe --tags; git rev-parse --abbrev-ref HEAD; git ls-files; git_x=$(git cat-file -t HEAD); echo $git_x
git checkout nosuch 2>&1; echo "rc=$?"; git log -1 --format=%s; git reset -q --hard HEAD~1; git log -1 --format=%s
git grep -n hello; git clean -n
