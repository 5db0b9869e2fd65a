# node: fs.promises walks and edits, streams and pipelines, child_process execSync/execFile/spawn with pipes, events, a test runner's kind of script
mkdir -p proj/src/lib proj/test; for n in a b c; do echo "export const $n = 1;" > proj/src/lib/$n.js; done; echo '{"name": "proj", "version": "1.0.0", "scripts": {"test": "echo tests"}}' > proj/package.json
cat > t.mjs <<'JS'
import fs from 'fs'; import fsp from 'fs/promises'; import path from 'path'; import cp from 'child_process'; import { pipeline } from 'stream/promises';
import { Readable, Transform, Writable, PassThrough } from 'stream'; import zlib from 'zlib'; import os from 'os'; import { once, EventEmitter } from 'events'; import util from 'util'; import readline from 'readline';
async function walk(d) { const out = []; for (const e of await fsp.readdir(d, { withFileTypes: true })) { const p = path.join(d, e.name); if (e.isDirectory()) out.push(...await walk(p)); else out.push(p); } return out; }
console.log((await walk('proj')).sort());
const pkg = JSON.parse(await fsp.readFile('proj/package.json', 'utf8')); pkg.version = '1.1.0'; await fsp.writeFile('proj/package.json', JSON.stringify(pkg, null, 2) + '\n'); console.log((await fsp.readFile('proj/package.json', 'utf8')).split('\n').length);
await fsp.mkdir('proj/dist/x/y', { recursive: true }); console.log(await fsp.mkdir('proj/dist', { recursive: true }));
try { await fsp.mkdir('proj/dist'); } catch (e) { console.log('mkdir', e.code); }
try { await fsp.readFile('proj/nosuch'); } catch (e) { console.log('read', e.code, e.syscall); }
try { await fsp.rmdir('proj/src'); } catch (e) { console.log('rmdir', e.code); }
try { await fsp.readdir('proj/package.json'); } catch (e) { console.log('readdir', e.code); }
await fsp.cp('proj/src', 'proj/dist/src', { recursive: true }); console.log((await walk('proj/dist')).sort().length);
await fsp.rename('proj/dist/src/lib/a.js', 'proj/dist/a.js'); await fsp.copyFile('proj/dist/a.js', 'proj/dist/a2.js'); await fsp.unlink('proj/dist/a.js'); console.log((await fsp.readdir('proj/dist')).sort());
await fsp.symlink('a2.js', 'proj/dist/ln.js'); console.log(await fsp.readlink('proj/dist/ln.js'), (await fsp.lstat('proj/dist/ln.js')).isSymbolicLink(), (await fsp.realpath('proj/dist/ln.js')).endsWith('proj/dist/a2.js'));
await fsp.chmod('proj/dist/a2.js', 0o755); console.log(((await fsp.stat('proj/dist/a2.js')).mode & 0o777).toString(8)); await fsp.utimes('proj/dist/a2.js', 1e9, 1.5e9); const st = await fsp.stat('proj/dist/a2.js'); console.log(st.atimeMs, st.mtimeMs);
const fh = await fsp.open('proj/dist/fh.txt', 'w+'); await fh.write('hello world'); const buf = Buffer.alloc(5); await fh.read(buf, 0, 5, 6); console.log(buf.toString(), (await fh.stat()).size); await fh.truncate(5); await fh.close(); console.log(await fsp.readFile('proj/dist/fh.txt', 'utf8'));
await fsp.appendFile('proj/dist/fh.txt', '!'); console.log(await fsp.readFile('proj/dist/fh.txt', 'utf8')); await fsp.access('proj/dist/fh.txt', fs.constants.R_OK); try { await fsp.access('proj/nosuch'); } catch (e) { console.log('access', e.code); }
const tmp = await fsp.mkdtemp(path.join(os.tmpdir(), 'agent-')); console.log(path.basename(tmp).length); await fsp.rm(tmp, { recursive: true, force: true }); await fsp.rm('proj/nosuch', { force: true }); console.log('rm ok', fs.existsSync(tmp));
const lines = []; for (let i = 0; i < 2000; i++) lines.push(`line ${i}`); await fsp.writeFile('big.txt', lines.join('\n') + '\n');
const up = new Transform({ transform(chunk, enc, cb) { cb(null, chunk.toString().toUpperCase()); } });
await pipeline(fs.createReadStream('big.txt', { highWaterMark: 1024 }), up, zlib.createGzip(), fs.createWriteStream('big.txt.gz')); const back = zlib.gunzipSync(fs.readFileSync('big.txt.gz')).toString(); console.log(back.length, back.split('\n')[1999]);
const rl = readline.createInterface({ input: fs.createReadStream('big.txt') }); let n = 0, last = ''; for await (const l of rl) { n++; last = l; } console.log('readline', n, last);
let total = 0; const sink = new Writable({ write(c, e, cb) { total += c.length; cb(); } }); await pipeline(Readable.from(['a', 'bb', 'ccc']), sink); console.log('sink', total);
const chunks = []; for await (const c of fs.createReadStream('big.txt', { start: 5, end: 14 })) chunks.push(c); console.log(JSON.stringify(Buffer.concat(chunks).toString()));
const ws = fs.createWriteStream('w.txt'); for (let i = 0; i < 3; i++) ws.write(`w${i}\n`); ws.end('end\n'); await once(ws, 'finish'); console.log(JSON.stringify(fs.readFileSync('w.txt', 'utf8')));
try { await pipeline(fs.createReadStream('nosuch'), new PassThrough()); } catch (e) { console.log('pipeline', e.code); }
console.log(JSON.stringify(cp.execSync('ls proj | sort', { encoding: 'utf8' }))); console.log(cp.execSync('cat', { input: 'stdin data' }).toString());
try { cp.execSync('echo partial; echo bad >&2; exit 5', { stdio: 'pipe' }); } catch (e) { console.log('execSync', e.status, e.stdout.toString().trim(), e.stderr.toString().trim()); }
console.log(cp.execFileSync('sh', ['-c', 'echo "$0 $1"', 'x', 'y y']).toString().trim()); try { cp.execFileSync('nosuchprog'); } catch (e) { console.log('execFile', e.code); }
const r = cp.spawnSync('sh', ['-c', 'cat; exit 3'], { input: 'sync in' }); console.log('spawnSync', r.status, r.stdout.toString(), r.signal);
const k = cp.spawnSync('sleep', ['5'], { timeout: 200 }); console.log('spawnSync timeout', k.signal, k.status);
console.log(cp.spawnSync('node', ['-e', 'process.exit(7)']).status); try { console.log(cp.execSync('npm run -s test --prefix proj', { encoding: 'utf8' }).trim()); } catch (e) { console.log('npm failed', e.status); }
const big = cp.execSync('seq 1 100000', { maxBuffer: 10 * 1024 * 1024 }); console.log('big', big.length);
await new Promise(res => { const c = cp.spawn('sh', ['-c', 'read a; echo "A:$a"; read b; echo "B:$b" >&2; exit 2']); let o = '', e = '';
  c.stdout.on('data', d => { o += d; if (o.includes('A:')) c.stdin.end('second\n'); }); c.stderr.on('data', d => e += d);
  c.on('close', (code, sig) => { console.log('spawn', JSON.stringify(o), JSON.stringify(e), code, sig); res(); }); c.stdin.write('first\n'); });
await new Promise(res => { const a = cp.spawn('seq', ['1', '50']), b = cp.spawn('wc', ['-l']); a.stdout.pipe(b.stdin); let o = ''; b.stdout.on('data', d => o += d); b.on('close', () => { console.log('piped', o.trim()); res(); }); });
await new Promise(res => { const c = cp.spawn('sh', ['-c', 'trap "echo term; exit 9" TERM; echo up; while :; do sleep 0.05; done']); c.stdout.once('data', () => c.kill('SIGTERM'));
  let o = ''; c.stdout.on('data', d => o += d); c.on('exit', (code, sig) => { console.log('trapped', code, sig, o.split('\n').filter(Boolean)); res(); }); });
await new Promise(res => { const c = cp.spawn('nosuchprog'); c.on('error', e => { console.log('spawn error', e.code); res(); }); });
await new Promise(res => { const c = cp.spawn('sh', ['-c', 'echo $PWD; echo $FOO'], { cwd: 'proj', env: { ...process.env, FOO: 'bar' } }); let o = ''; c.stdout.on('data', d => o += d); c.on('close', () => { console.log(o.split('\n').map(s => path.basename(s)).join(' ').trim()); res(); }); });
await new Promise(res => { const c = cp.spawn('sh', ['-c', 'echo inherited'], { stdio: ['ignore', 'inherit', 'inherit'] }); c.on('close', code => { console.log('inherit', code); res(); }); });
const ex = util.promisify(cp.exec); const { stdout } = await ex('echo promisified'); console.log(stdout.trim()); try { await ex('exit 4'); } catch (e) { console.log('exec rejected', e.code); }
const em = new EventEmitter(); setTimeout(() => em.emit('go', 42), 10); const [v] = await once(em, 'go'); console.log('once', v);
const ac = new AbortController(); const c2 = cp.spawn('sleep', ['5'], { signal: ac.signal }); c2.on('error', e => console.log('aborted', e.name)); setTimeout(() => ac.abort(), 20); const [code, sig] = await new Promise(res => c2.on('exit', (...a) => res(a))); console.log('abort exit', code, sig);
const w = fs.watch('proj', () => {}); w.close(); console.log('watch closed');
console.log(typeof os.homedir(), os.platform(), os.arch(), path.relative('/a/b/c', '/a/d'), path.resolve('x').endsWith('/x'), process.exitCode);
process.on('exit', c => console.log('exit event', c)); process.exitCode = 3;
JS
node t.mjs; echo "rc=$?"
