# node child_process: execSync, spawnSync, spawn with stdin, exec, a kill, a timeout
cat > t.js <<'JS'
const cp = require('child_process');
console.log(JSON.stringify(cp.execSync('echo hi; echo there').toString()));
try { cp.execSync('exit 3', {stdio: 'pipe'}); } catch (e) { console.log('status', e.status); }
console.log(cp.spawnSync('sh', ['-c', 'echo o; echo e >&2'], {encoding: 'utf8'}).stderr.trim());
const c = cp.spawn('sh', ['-c', 'read x; echo got $x; exit 4']); let out = '';
c.stdout.on('data', d => out += d); c.on('close', (code, sig) => { console.log('spawn', JSON.stringify(out), code, sig);
  const k = cp.spawn('sleep', ['10']); k.on('exit', (code, sig) => console.log('killed', code, sig)); setTimeout(() => k.kill(), 100); });
c.stdin.end('val\n');
cp.exec('echo async', (err, so) => console.log('exec', so.trim()));
try { cp.execSync('sleep 5', {timeout: 300}); } catch (e) { console.log('timeout', e.code || e.signal); }
JS
node t.js; echo "rc=$?"
