# find by type, time and name, -exec, xargs -0, a missing start
mkdir -p a/b/c d; echo one > a/x.txt; echo two > a/b/y.txt; echo three > a/b/c/z.log; ln -s x.txt a/l
touch -d '2020-01-01 00:00' a/x.txt; touch -d '2021-06-01 12:00' ref; touch -d '2022-01-01' a/b/y.txt
find . -type f | sort; echo "rc=$?"
find . -type d | sort
find . -type l
find . -newer ref -type f | sort
find . -name '*.txt' -exec wc -c {} \; | sort
find . -name '*.txt' -exec cat {} + | sort
find . -type f -print0 | xargs -0 wc -l | sort
find . -maxdepth 1 | sort
find nosuch; echo "rc=$?"
find . -type f -size -1k | sort
find . -empty | sort
