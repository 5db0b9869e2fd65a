# tar and gzip round trips, a missing archive
mkdir -p t/in/deep; echo a > t/in/a; echo bb > t/in/deep/b; ln -s a t/in/la; chmod 750 t/in/deep
tar -czf t.tgz -C t in; echo "rc=$?"; tar -tzf t.tgz | sort
mkdir out; tar -xzf t.tgz -C out; echo "rc=$?"; find out | sort; cat out/in/deep/b; readlink out/in/la; stat -c '%a %n' out/in/deep
tar -cf t.tar -C t in; gzip -9 t.tar; ls t.tar*; gzip -d t.tar.gz; tar -tf t.tar | sort | head -n 2
echo hello > g; gzip g; ls g*; gunzip g.gz; cat g; gzip -c g | gzip -dc; zcat t.tgz | wc -c >/dev/null; echo "rc=$?"
tar -xzf nosuch.tgz; echo "rc=$?"
