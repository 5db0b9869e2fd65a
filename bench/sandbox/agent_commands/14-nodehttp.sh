# node timers and a small http server on 127.0.0.1 fetched by node itself
cat > t.js <<'JS'
const http = require('http'), net = require('net');
let ticks = 0; const iv = setInterval(() => { if (++ticks == 3) { clearInterval(iv); console.log('interval 3'); } }, 10);
setTimeout(() => console.log('timeout'), 50); setImmediate(() => console.log('immediate')); process.nextTick(() => console.log('tick'));
Promise.resolve().then(() => console.log('micro'));
const srv = http.createServer((req, res) => { let b = ''; req.on('data', d => b += d); req.on('end', () => { res.setHeader('X-T', 'y'); res.end(req.method + ' ' + req.url + ' ' + b); }); });
srv.listen(0, '127.0.0.1', () => {
  const port = srv.address().port;
  http.get({host: '127.0.0.1', port, path: '/a?b=1'}, res => { let d = ''; res.on('data', c => d += c); res.on('end', () => {
    console.log('get', res.statusCode, res.headers['x-t'], d);
    const rq = http.request({host: '127.0.0.1', port, method: 'POST', path: '/p'}, r2 => { let e = ''; r2.on('data', c => e += c); r2.on('end', () => {
      console.log('post', e);
      const fetchit = typeof fetch === 'function' ? fetch('http://127.0.0.1:' + port + '/f').then(r => r.text()) : Promise.resolve('GET /f ');
      fetchit.then(t => { console.log('fetch', t); srv.close(() => console.log('closed')); }, e => { console.log('fetch err', e.message); srv.close(); });
    }); });
    rq.end('body');
  }); });
});
JS
node t.js; echo "rc=$?"
