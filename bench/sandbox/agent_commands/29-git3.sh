# git: a project's history with log --stat/--numstat, diffs of many kinds, stash with messages, an interactive-free rebase, worktrees, notes, reflog, hooks
export GIT_CONFIG_NOSYSTEM=1 HOME=$W GIT_AUTHOR_DATE='2020-01-01T00:00:00Z' GIT_COMMITTER_DATE='2020-01-01T00:00:00Z'
git config --global user.name Agent; git config --global user.email agent@example.com; git config --global init.defaultBranch main; git config --global advice.detachedHead false
git init -q proj; cd proj; mkdir -p src docs; printf 'int a;\nint b;\nint c;\n' > src/m.c; echo readme > README; printf '*.o\nbuild/\n' > .gitignore
git add .; git commit -qm 'initial import'; echo "rc=$?"; git rev-parse HEAD; git log --stat --format='%s' | cat
mkdir build; touch build/x.o x.o; git status --porcelain --ignored | sort; git check-ignore -v x.o build/x.o | sed 's/\t/ /'
printf 'int a;\nint B;\nint c;\nint d;\n' > src/m.c; echo guide > docs/g.md; git add -N docs/g.md; git diff --stat | cat; git diff --numstat; git diff --name-status
git diff -U0 src/m.c | grep '^[-+@]'; git diff --word-diff src/m.c | grep '\[-'; git add -A; git diff --cached --shortstat; git commit -qm 'second: rename b, add d and guide'
git log --numstat --format='%h %s' | sed 's/^[0-9a-f]\{7\} /H /'; git log --format='%H %ad %cd' --date=iso-strict | sed 's/^[0-9a-f]* //' | head -n 1
git show --name-only --format=%s HEAD; git show HEAD:src/m.c | tail -n 1; git show HEAD~1 --stat --format= | tail -n 1; git log --follow --format=%s -- docs/g.md
git mv src/m.c src/main.c; git commit -qm rename; git log --stat -M --format=%s -1 | grep '=>'; git log --oneline --follow -- src/main.c | wc -l; git diff HEAD~2 --stat -M | tail -n 1
echo tmp1 >> README; git stash push -q -m 'wip readme'; echo tmp2 > docs/new.md; git stash push -q -u -m 'wip untracked'; git stash list | sed 's/stash@{\([0-9]\)}/S\1/'
git stash show -p stash@{1} | grep '^+tmp'; git stash apply -q stash@{1}; git status --porcelain; git checkout -q -- README; git stash drop -q stash@{1}; git stash pop -q; ls docs | sort | tr '\n' ' '; echo
git stash list | wc -l; git add docs/new.md; git commit -qm 'new doc'
git checkout -q -b topic HEAD~2; for i in 1 2 3; do echo "topic $i" > t$i; git add t$i; GIT_COMMITTER_DATE="2020-01-0${i}T00:00:00Z" git commit -qm "topic $i"; done
git rebase -q main; echo "rebase rc=$?"; git log --format=%s main..topic; git log --format=%s -1 topic~3; git rev-list --count HEAD
git checkout -q main; echo conflict > t2; git add t2; git commit -qm 'main t2'; git checkout -q topic; git rebase main >/dev/null 2>&1; echo "conflict rc=$?"; git status --porcelain | sort
git diff --name-only --diff-filter=U; echo resolved > t2; git add t2; GIT_EDITOR=true git rebase --continue >/dev/null 2>&1; echo "continue rc=$?"; git log --format=%s -n 3 | cat; cat t2
git checkout -q -b abort main; echo other > t1; git commit -qam 'other t1' 2>/dev/null || { git add t1; git commit -qm 'other t1'; }; git rebase topic >/dev/null 2>&1; echo "rc=$?"; git rebase --abort; git status --porcelain; git log -1 --format=%s
GIT_SEQUENCE_EDITOR="sed -i '2s/^pick/squash/'" EDITOR=true git rebase -q -i HEAD~2 >/dev/null 2>&1; echo "squash rc=$?"; git log --format=%s -n 2 | head -n 3
git checkout -q main; git worktree add -q ../wt-topic topic; echo "wt rc=$?"; git worktree add -q -b wtb ../wt-new main; git worktree list | awk '{print $3}' | sort
cd ../wt-topic; echo fromwt > w.txt; git add w.txt; git commit -qm 'from worktree'; git rev-parse --abbrev-ref HEAD; git rev-parse --git-common-dir | sed "s#$W#W#"; cd ../proj; git log -1 --format=%s topic
git worktree add ../wt-topic2 topic 2>&1 | grep -c 'already'; git worktree remove ../wt-new; echo "remove rc=$?"; ls ../wt-new 2>&1 | wc -l; rm -rf ../wt-topic; git worktree prune; git worktree list | wc -l
git branch -a | sed 's/^[* +]*//' | sort | tr '\n' ' '; echo; git branch -d wtb; git branch -d topic 2>&1 | head -n 1 | cut -c1-30; git branch -D topic >/dev/null; echo "D rc=$?"
git notes add -m 'a note' HEAD; git notes show HEAD; git log -1 --format='%s / %N' | head -n 1; git reflog --format=%gs | head -n 3
git tag -a v1 -m 'release one'; git tag -l -n1 | tr -s ' '; git describe; echo x >> README; git describe --dirty; git checkout -q -- README
printf '#!/bin/sh\necho "hook saw $(git diff --cached --name-only)"\nexit 0\n' > .git/hooks/pre-commit; chmod +x .git/hooks/pre-commit; echo h > hooked; git add hooked; git commit -qm hooked
printf '#!/bin/sh\necho refused; exit 1\n' > .git/hooks/commit-msg; chmod +x .git/hooks/commit-msg; echo i >> hooked; git commit -qam refused; echo "hook rc=$?"; rm .git/hooks/commit-msg
git log --format=%s | wc -l; git shortlog -sn HEAD | tr -s ' \t' ' '; git log --author=Agent --grep=doc --format=%s; git log --format=%s -S 'int d;' | cat
git blame -L 2,2 --porcelain src/main.c | sed -n 's/^summary //p'; git revert --no-edit HEAD >/dev/null; echo "revert rc=$?"; ls hooked 2>&1 | wc -l
git reset -q --soft HEAD~1; git status --porcelain; git reset -q; git status --porcelain; git checkout -q .; git clean -fdq; git status --porcelain; echo "clean rc=$?"
git format-patch -q -2 -o patches; ls patches | sort; git am --abort 2>/dev/null; git checkout -q -b applied HEAD~2; git am -q patches/*.patch; echo "am rc=$?"; git log --format=%s -n 2 | cat
git fsck --no-progress 2>&1 | wc -l; git count-objects | awk '{print ($1 > 0)}'; git gc -q --prune=now; git count-objects -v | grep -E '^(count|packs):'
