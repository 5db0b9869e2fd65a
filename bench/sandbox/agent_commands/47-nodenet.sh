# node net servers on TCP and a unix socket with clients in forked node children over IPC, keep-alive http, a server stopped by SIGTERM from the shell
cat > s.js <<'JS'
const net = require('net'), http = require('http'), { fork } = require('child_process'), fs = require('fs');
if (process.argv[2] === 'child') {
  process.on('message', ({ port, path }) => {
    const c = net.connect(port ? { port, host: '127.0.0.1' } : { path }, () => c.end('hello from child ' + (port ? 'tcp' : 'unix')));
    let d = ''; c.on('data', x => d += x); c.on('close', () => { process.send(d); process.disconnect(); });
  });
  return;
}
const srv = net.createServer(s => { let d = ''; s.on('data', x => d += x); s.on('end', () => s.end(d.toUpperCase())); });
srv.listen(0, '127.0.0.1', () => {
  const ch = fork(__filename, ['child']); ch.send({ port: srv.address().port });
  ch.on('message', m => console.log('tcp child said', m)); ch.on('exit', code => {
    console.log('tcp child exit', code); srv.close();
    try { fs.unlinkSync('n.sock'); } catch {}
    const us = net.createServer(s => s.pipe(s)); us.listen('n.sock', () => {
      console.log('unix socket', fs.statSync('n.sock').isSocket());
      const c2 = fork(__filename, ['child']); c2.send({ path: 'n.sock' });
      c2.on('message', m => console.log('unix child said', m)); c2.on('exit', code => { console.log('unix child exit', code); us.close(() => { console.log('unix gone', fs.existsSync('n.sock')); keepalive(); }); });
    });
  });
});
function keepalive() {
  let n = 0; const conns = new Set();
  const hs = http.createServer((q, r) => { conns.add(q.socket); r.end('r' + (++n)); });
  hs.listen(0, '127.0.0.1', async () => {
    const agent = new http.Agent({ keepAlive: true, maxSockets: 1 }); const port = hs.address().port;
    const get = () => new Promise((ok, bad) => http.get({ port, host: '127.0.0.1', agent }, r => { let d = ''; r.on('data', x => d += x); r.on('end', () => ok(d)); }).on('error', bad));
    const got = []; for (let i = 0; i < 5; i++) got.push(await get());
    console.log('keepalive', got.join(' '), 'connections', conns.size);
    const all = await Promise.all([1, 2, 3].map(get)); console.log('parallel', all.length);
    agent.destroy(); hs.close(() => console.log('http closed'));
  });
}
JS
node s.js; echo "rc=$?"
cat > k.js <<'JS'
const http = require('http');
const s = http.createServer((q, r) => r.end('ok')); s.listen(0, '127.0.0.1', () => { require('fs').writeFileSync('port', String(s.address().port)); });
process.on('SIGTERM', () => { console.log('SIGTERM, closing'); s.close(() => { console.log('closed'); process.exit(3); }); });
JS
node k.js & p=$!; for i in $(seq 1 300); do [ -s port ] && break; sleep 0.1; done
node -e 'require("http").get("http://127.0.0.1:" + require("fs").readFileSync("port"), r => r.on("data", d => console.log("client got", String(d))))'
kill $p; wait $p; echo "server rc=$?"
node -e 'setTimeout(() => {}, 10000); process.on("SIGINT", () => { console.log("int"); process.exit(0); }); process.kill(process.pid, "SIGINT")'; echo "self int rc=$?"
node -e 'process.kill(process.pid, "SIGTERM"); setTimeout(() => {}, 1000)'; echo "self term rc=$?"
