# git clone and push through local pipes, rebase, cherry-pick, format-patch, archive, worktree, apply, gc, bisect run
export GIT_CONFIG_NOSYSTEM=1 HOME=$W
git config --global user.name Agent; git config --global user.email agent@example.com; git config --global init.defaultBranch main
git init -q r; cd r; for i in 1 2 3; do echo "line $i" >> f; git add f; git commit -qm "c$i"; done
git log --graph --oneline | sed 's/[0-9a-f]\{7\}/H/'; git blame -s f | sed 's/^[0-9a-f^]* *//'
cd ..; git clone -q r c2; echo "clone rc=$?"; cd c2; git log --oneline | wc -l; git remote -v | head -n 1 | sed 's#/.*/r#R#'
echo x > n; git add n; git commit -qm n; git push -q origin main; echo "push rc=$?"; cd ../r; git log -1 --format=%s
git checkout -q -b side HEAD~1; echo side > s; git add s; git commit -qm side; git rebase -q main; echo "rebase rc=$?"; git log --format=%s | head -n 3
git checkout -q main; git cherry-pick side >/dev/null; echo "pick rc=$?"; git log -1 --format=%s
git format-patch -1 --stdout | grep -c '^Subject'; git archive HEAD | tar -t | sort; git worktree add -q ../wt side 2>&1; ls ../wt | wc -l
git diff HEAD~1 > p.diff; git reset -q --hard HEAD~1; git apply p.diff; echo "apply rc=$?"; git status --porcelain
git gc -q; echo "gc rc=$?"; git fsck 2>&1 | wc -l; git count-objects -v | grep -c size; git config --list --global | sort
git bisect start HEAD HEAD~3 >/dev/null; git bisect run sh -c 'grep -q "line 2" f' | grep -c 'is the first bad commit'; git bisect reset -q
