# a dev server restarted on its port: python3 -m http.server on its default (both families) and on localhost, fetched by name, killed with TERM and KILL and started again at once on the same port; node listening with no host, fetched by localhost and 127.0.0.1 and ::1
mkdir -p srv; echo served > srv/index.txt; cd srv
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
up() { for i in $(seq 1 200); do curl -s -o /dev/null "http://127.0.0.1:$port/" && return 0; sleep 0.05; done; echo "never up"; }
python3 -u -m http.server $port > ../log1 2>&1 & p=$!; up
curl -s http://127.0.0.1:$port/index.txt; curl -s http://localhost:$port/index.txt; curl -s "http://[::1]:$port/index.txt"; curl -gs -6 "http://[::1]:$port/index.txt"
grep Serving ../log1 | sed "s/port [0-9]*/port P/; s/http:[^ ]*/URL/"
kill $p; wait $p; echo "term rc=$?"
python3 -m http.server $port --bind 127.0.0.1 > ../log2 2>&1 & p=$!; up; curl -s http://127.0.0.1:$port/index.txt; curl -s -o /dev/null -w '%{http_code}\n' http://localhost:$port/index.txt
kill -9 $p; wait $p; echo "kill rc=$?"
python3 -m http.server $port --bind localhost > ../log3 2>&1 & p=$!; up; curl -s http://localhost:$port/index.txt; kill $p; wait $p; echo "again rc=$?"
python3 -c 'import socket, sys; s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(); print("rebound")' $port
cd ..
cat > n.js <<'JS'
const http = require('http');
const s = http.createServer((q, r) => r.end('node ' + q.socket.remoteFamily + '\n'));
s.listen(0, async () => {
  const port = s.address().port; console.log('address', s.address().address, s.address().family);
  for (const host of ['127.0.0.1', '::1', 'localhost']) {
    await new Promise(ok => http.get({ host, port, path: '/' }, r => { let d = ''; r.on('data', x => d += x); r.on('end', () => { process.stdout.write(host + ' ' + d); ok(); }); }).on('error', e => { console.log(host, e.code); ok(); }));
  }
  const t = await fetch('http://localhost:' + port + '/').then(r => r.text(), e => 'fetch ' + e.cause?.code); process.stdout.write('fetch ' + t);
  s.close();
});
JS
node n.js; echo "node rc=$?"
