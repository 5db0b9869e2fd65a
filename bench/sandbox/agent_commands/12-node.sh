# node fs: files, folders, renames, errors, mkdtemp, promises
cat > t.js <<'JS'
const fs = require('fs'), cp = require('child_process'), path = require('path'), os = require('os');
fs.mkdirSync('nd/a', {recursive: true}); fs.writeFileSync('nd/a/f.txt', 'hi\n'); console.log(fs.readdirSync('nd/a'), fs.statSync('nd/a/f.txt').size);
fs.appendFileSync('nd/a/f.txt', 'more\n'); console.log(JSON.stringify(fs.readFileSync('nd/a/f.txt', 'utf8')));
fs.renameSync('nd/a/f.txt', 'nd/g.txt'); console.log(fs.existsSync('nd/a/f.txt'), fs.existsSync('nd/g.txt'));
try { fs.readFileSync('nope'); } catch (e) { console.log(e.code); }
fs.rmSync('nd', {recursive: true}); console.log(fs.existsSync('nd'));
const t = fs.mkdtempSync(path.join(os.tmpdir(), 'x-')); console.log(fs.statSync(t).isDirectory()); fs.rmdirSync(t);
fs.promises.writeFile('p.txt', 'prom').then(() => fs.promises.readFile('p.txt', 'utf8')).then(s => console.log('promise', s));
fs.watchFile && console.log('watch ok');
JS
node t.js; echo "rc=$?"
