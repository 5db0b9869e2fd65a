# node worker threads with Atomics.wait and notify, a SharedArrayBuffer counter, MessageChannel, timers that are cleared and unref'd, AbortSignal.timeout, and child processes with timeouts that kill
cat > w.js <<'JS'
const { Worker, isMainThread, parentPort, workerData, MessageChannel } = require('worker_threads');
if (!isMainThread) {
  const a = new Int32Array(workerData.sab);
  if (workerData.kind === 'wait') { parentPort.postMessage('waiting'); const r = Atomics.wait(a, 0, 0, 5000); parentPort.postMessage('woke ' + r + ' ' + Atomics.load(a, 0)); }
  else { for (let i = 0; i < 10000; i++) Atomics.add(a, 1, 1); parentPort.postMessage('added'); }
  return;
}
(async () => {
  const sab = new SharedArrayBuffer(8), a = new Int32Array(sab);
  console.log('timed out wait', Atomics.wait(a, 0, 0, 50));
  const w = new Worker(__filename, { workerData: { sab, kind: 'wait' } });
  await new Promise(ok => w.on('message', m => { console.log(m); if (m === 'waiting') setTimeout(() => { Atomics.store(a, 0, 7); Atomics.notify(a, 0); }, 100); else ok(); }));
  await new Promise(ok => w.on('exit', c => { console.log('worker exit', c); ok(); }));
  const ws = [0, 1, 2, 3].map(() => new Worker(__filename, { workerData: { sab, kind: 'add' } }));
  await Promise.all(ws.map(x => new Promise(ok => x.on('exit', ok)))); console.log('counter', Atomics.load(a, 1));
  const { port1, port2 } = new MessageChannel(); port2.on('message', m => { console.log('channel', m); port2.close(); }); port1.postMessage({ x: [1, 2] });
  const t = setTimeout(() => console.log('never'), 100); clearTimeout(t); setTimeout(() => console.log('never unref'), 100000).unref();
  try { await new Promise((ok, bad) => { const s = AbortSignal.timeout(50); const keep = setTimeout(() => {}, 5000); s.addEventListener('abort', () => { clearTimeout(keep); bad(s.reason); }); }); } catch (e) { console.log('abort', e.name); }
  const cp = require('child_process');
  const r = cp.spawnSync('sleep', ['5'], { timeout: 200 }); console.log('spawnSync', r.signal, r.status, r.error && r.error.code);
  const r2 = cp.spawnSync('sh', ['-c', 'trap "" TERM; sleep 1; echo survived'], { timeout: 200, killSignal: 'SIGKILL', encoding: 'utf8' }); console.log('killed', r2.signal, JSON.stringify(r2.stdout));
  try { cp.execSync('exit 3', { stdio: 'pipe' }); } catch (e) { console.log('execSync status', e.status); }
  const c = cp.spawn('sleep', ['5']); setTimeout(() => c.kill(), 100); c.on('exit', (code, sig) => console.log('spawn exit', code, sig));
  cp.exec('echo out; echo err >&2; exit 2', (e, so, se) => console.log('exec', e.code, JSON.stringify(so), JSON.stringify(se)));
  const ac = new AbortController(); const c2 = cp.spawn('sleep', ['5'], { signal: ac.signal }); c2.on('error', e => console.log('aborted child', e.name)); c2.on('exit', (code, sig) => console.log('aborted exit', sig)); setTimeout(() => ac.abort(), 50);
})();
JS
node w.js 2>&1 | sort; echo "rc=$?"
