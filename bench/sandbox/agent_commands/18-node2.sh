# node crypto, zlib, links, modes, readline, signals, worker threads, fork with messages, a unix socket, dns
cat > t.js <<'JS'
const fs = require('fs'), cp = require('child_process'), crypto = require('crypto'), zlib = require('zlib'), readline = require('readline'), net = require('net'), os = require('os');
const { Worker } = require('worker_threads');
console.log(crypto.createHash('sha256').update('x').digest('hex').slice(0, 12), crypto.randomBytes(8).length);
console.log(zlib.gunzipSync(zlib.gzipSync('zz')).toString());
fs.writeFileSync('l.txt', 'a\nb\nc\n'); fs.copyFileSync('l.txt', 'l2.txt'); fs.symlinkSync('l.txt', 'ln'); console.log(fs.readlinkSync('ln'), fs.lstatSync('ln').isSymbolicLink());
fs.chmodSync('l2.txt', 0o600); console.log((fs.statSync('l2.txt').mode & 0o777).toString(8)); fs.utimesSync('l2.txt', 1e9, 1e9); console.log(fs.statSync('l2.txt').mtimeMs);
console.log(os.cpus().length > 0, os.EOL === '\n', typeof os.totalmem());
const rl = readline.createInterface({ input: fs.createReadStream('l.txt') }); const lines = []; rl.on('line', l => lines.push(l)); rl.on('close', () => console.log('lines', lines.join()));
process.on('SIGUSR1', () => console.log('got usr1')); setTimeout(() => process.kill(process.pid, 'SIGUSR1'), 10);
const w = new Worker('const {parentPort} = require("worker_threads"); parentPort.postMessage(6*7);', { eval: true }); w.on('message', m => console.log('worker', m)); w.on('exit', c => console.log('worker exit', c));
fs.writeFileSync('child.js', 'process.on("message", m => { process.send(m * 2); process.exit(0); });');
const ch = cp.fork('child.js'); ch.on('message', m => console.log('fork', m)); ch.on('exit', c => console.log('fork exit', c)); ch.send(21);
const srv = net.createServer(s => { s.end('unix hi'); }); srv.listen('s.sock', () => { const c = net.connect('s.sock'); let d = ''; c.on('data', x => d += x); c.on('end', () => { console.log(d); srv.close(); }); });
require('dns').lookup('localhost', { family: 4 }, (e, a) => console.log('dns', e ? e.code : a));
const sp = cp.spawn('sh', ['-c', 'cat; echo err >&2'], { stdio: ['pipe', 'pipe', 'inherit'] }); let so = ''; sp.stdout.on('data', d => so += d); sp.on('close', c => console.log('cat', JSON.stringify(so), c)); sp.stdin.end('in');
JS
node t.js 2>&1 | sort; echo "rc=$?"
