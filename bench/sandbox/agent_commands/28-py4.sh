# python3: subprocess pipelines and streams, pathlib, tempfile, shutil copy/move/rmtree, json, zipfile, threading with select, os calls an agent's script makes
mkdir -p src/pkg/sub; for n in a b c; do echo "content $n" > src/pkg/$n.py; done; echo deep > src/pkg/sub/d.txt; ln -s a.py src/pkg/link.py; chmod 750 src/pkg/sub
cat > t.py <<'PY'
import os, sys, json, shutil, tempfile, subprocess, threading, select, zipfile, pathlib, stat, errno, io, queue, fnmatch, glob, filecmp, hashlib, time
P = pathlib.Path
root = P('src')
print(sorted(str(p) for p in root.rglob('*')))
print(sorted(p.name for p in root.glob('pkg/*.py')), sorted(glob.glob('src/**/*.txt', recursive=True)))
p = P('src/pkg/a.py'); print(p.stem, p.suffix, p.parent.name, p.read_text().strip(), p.stat().st_size, p.exists(), P('nosuch').exists())
print(P('src/pkg/link.py').is_symlink(), P('src/pkg/link.py').resolve() == P('src/pkg/a.py').resolve(), P('src/pkg/link.py').readlink())
q = P('out/x/y'); q.mkdir(parents=True, exist_ok=True); (q / 'f.json').write_text(json.dumps({'k': [1, 2.5, None, True], 's': 'é'}, indent=1, sort_keys=True))
d = json.loads((q / 'f.json').read_text()); print(d, json.dumps(d, separators=(',', ':'), ensure_ascii=False))
try: json.loads('{bad')
except json.JSONDecodeError as e: print('json error', e.lineno, e.colno)
try: P('out').rmdir()
except OSError as e: print('rmdir', errno.errorcode[e.errno])
try: P('src/pkg/a.py').mkdir()
except FileExistsError as e: print('mkdir', e.errno == errno.EEXIST)
shutil.copytree('src', 'copy', symlinks=True, ignore=shutil.ignore_patterns('*.txt'))
print(sorted(os.path.relpath(os.path.join(r, f), 'copy') for r, ds, fs in os.walk('copy') for f in fs), os.path.islink('copy/pkg/link.py'), oct(os.stat('copy/pkg/sub').st_mode & 0o777))
shutil.copytree('src', 'copy2'); print(os.path.islink('copy2/pkg/link.py'), open('copy2/pkg/link.py').read().strip())
try: shutil.copytree('src', 'copy2')
except FileExistsError as e: print('copytree exists', e.errno)
shutil.copytree('src', 'copy2', dirs_exist_ok=True); print('dirs_exist_ok ok')
cmp = filecmp.dircmp('src', 'copy2'); print('dircmp', cmp.left_only, cmp.right_only, cmp.diff_files)
shutil.copy2('src/pkg/a.py', 'a2.py'); print(os.stat('a2.py').st_mtime == os.stat('src/pkg/a.py').st_mtime); shutil.copyfile('a2.py', 'a3.py'); shutil.copymode('src/pkg/sub', 'a3.py'); print(oct(os.stat('a3.py').st_mode & 0o777))
shutil.move('a3.py', 'out/moved.py'); shutil.move('copy2', 'out/'); print(sorted(os.listdir('out')))
shutil.rmtree('copy'); shutil.rmtree('out'); print(os.path.exists('copy'), os.path.exists('out'))
try: shutil.rmtree('nosuch')
except FileNotFoundError: print('rmtree missing')
shutil.rmtree('nosuch', ignore_errors=True)
os.makedirs('ro/inner'); open('ro/inner/f', 'w').close(); os.chmod('ro/inner', 0o500)
shutil.rmtree('ro', onerror=lambda fn, path, exc: (os.chmod(os.path.dirname(path), 0o700), fn(path))); print('ro gone', not os.path.exists('ro'))
print(shutil.which('git') is not None, shutil.which('nosuchtool'), shutil.disk_usage('.').total > 0)
with tempfile.TemporaryDirectory(prefix='agent-') as td:
    print(os.path.basename(td).startswith('agent-'), oct(os.stat(td).st_mode & 0o777)); P(td, 'f').write_text('x'); os.mkdir(os.path.join(td, 'sub'))
print('tempdir gone', os.path.exists(td))
with tempfile.NamedTemporaryFile('w', suffix='.txt', dir='.', delete=False) as f: f.write('kept'); name = f.name
print(name.endswith('.txt'), open(name).read()); os.unlink(name)
with tempfile.SpooledTemporaryFile(max_size=10) as f: f.write(b'x' * 100); f.seek(0); print('spooled', len(f.read()))
print(tempfile.gettempdir())
with zipfile.ZipFile('a.zip', 'w', zipfile.ZIP_DEFLATED) as z:
    for r, ds, fs in os.walk('src'):
        for f in sorted(fs): z.write(os.path.join(r, f))
    z.writestr('extra/note.txt', 'note' * 100)
with zipfile.ZipFile('a.zip') as z:
    print(sorted(z.namelist())); print(z.testzip(), z.getinfo('extra/note.txt').file_size, z.read('src/pkg/b.py')); z.extractall('unz')
print(sorted(str(p) for p in P('unz').rglob('*') if p.is_file()))
with zipfile.ZipFile('a.zip', 'a') as z: z.writestr('added', 'a')
print(len(zipfile.ZipFile('a.zip').namelist()), zipfile.is_zipfile('a.zip'), zipfile.is_zipfile('t.py'))
shutil.make_archive('arch', 'gztar', 'src'); shutil.unpack_archive('arch.tar.gz', 'unarch'); print(sorted(os.listdir('unarch/pkg')))
p1 = subprocess.Popen(['sort', '-r'], stdin=subprocess.PIPE, stdout=subprocess.PIPE); p2 = subprocess.Popen(['head', '-n', '2'], stdin=p1.stdout, stdout=subprocess.PIPE); p1.stdout.close()
p1.stdin.write(b'\n'.join(b'%d' % i for i in range(10)) + b'\n'); p1.stdin.close(); print('pipeline', p2.communicate()[0], p1.wait(), p2.wait())
p = subprocess.Popen(['sh', '-c', 'while read l; do echo "echo $l"; done'], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
for w in ('one', 'two'): p.stdin.write(w + '\n'); p.stdin.flush(); print(p.stdout.readline().strip())
p.stdin.close(); print('loop rc', p.wait())
p = subprocess.Popen(['sh', '-c', 'for i in 1 2 3; do echo o$i; echo e$i >&2; sleep 0.02; done'], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
outs = {p.stdout.fileno(): b'', p.stderr.fileno(): b''}; open_fds = list(outs)
while open_fds:
    rl, _, _ = select.select(open_fds, [], [], 5)
    for fd in rl:
        b = os.read(fd, 1024)
        if b: outs[fd] += b
        else: open_fds.remove(fd)
print('select', sorted(outs.values()), p.wait())
def reader(stream, q):
    for line in stream: q.put(line.strip())
    q.put(None)
p = subprocess.Popen(['sh', '-c', 'seq 1 500'], stdout=subprocess.PIPE, text=True); qq = queue.Queue(); th = threading.Thread(target=reader, args=(p.stdout, qq)); th.start()
got = []
while (x := qq.get(timeout=10)) is not None: got.append(int(x))
th.join(); print('thread reader', len(got), sum(got), p.wait())
r, w = os.pipe(); res = []
def late(): time.sleep(0.05); os.write(w, b'wake')
threading.Thread(target=late).start(); rl, _, _ = select.select([r], [], [], 5); res.append(os.read(r, 10)); print('thread select', res)
lock = threading.Lock(); cond = threading.Condition(lock); items = []
def producer():
    for i in range(5):
        with cond: items.append(i); cond.notify()
def consumer(out):
    n = 0
    while n < 5:
        with cond:
            while not items: cond.wait(5)
            out.append(items.pop(0)); n += 1
out = []; c = threading.Thread(target=consumer, args=(out,)); c.start(); producer(); c.join(); print('cond', out)
b = threading.Barrier(3); hits = []
def arrive(i): b.wait(5); hits.append(i)
ts = [threading.Thread(target=arrive, args=(i,)) for i in range(3)]; [t.start() for t in ts]; [t.join() for t in ts]; print('barrier', sorted(hits))
sem = threading.Semaphore(2); peak = [0, 0]; ml = threading.Lock()
def job():
    with sem:
        with ml: peak[0] += 1; peak[1] = max(peak[1], peak[0])
        time.sleep(0.02)
        with ml: peak[0] -= 1
ts = [threading.Thread(target=job) for _ in range(6)]; [t.start() for t in ts]; [t.join() for t in ts]; print('semaphore peak', peak[1] <= 2)
tl = threading.local(); vals = []
def tlw(i): tl.v = i; time.sleep(0.01); vals.append(tl.v == i)
ts = [threading.Thread(target=tlw, args=(i,)) for i in range(4)]; [t.start() for t in ts]; [t.join() for t in ts]; print('local', all(vals), threading.active_count())
r = subprocess.run(['python3', '-c', 'import sys; print(sys.argv[1:]); sys.exit(4)', 'a b', 'c'], capture_output=True, text=True); print('child py', r.stdout.strip(), r.returncode)
r = subprocess.run('ls src/pkg | sort | head -n 2', shell=True, capture_output=True, text=True, cwd='.'); print('shell', r.stdout.split())
r = subprocess.run(['git', '--version'], capture_output=True, text=True); print('git', r.returncode, r.stdout.split()[0])
try: subprocess.run(['sh', '-c', 'exit 2'], check=True)
except subprocess.CalledProcessError as e: print('check', e.returncode, e.cmd)
try: subprocess.run(['./t.py'])
except PermissionError as e: print('not executable', e.errno)
try: subprocess.run(['sh', '-c', 'sleep 5'], timeout=0.2, capture_output=True)
except subprocess.TimeoutExpired as e: print('timeout', e.cmd[0])
print(subprocess.getstatusoutput('echo gso; exit 3'), subprocess.getoutput('echo go'))
print(hashlib.md5(open('src/pkg/a.py', 'rb').read()).hexdigest(), fnmatch.filter(['a.py', 'b.txt', 'c.py'], '*.py'))
st = os.lstat('src/pkg/link.py'); print(stat.S_ISLNK(st.st_mode), stat.filemode(os.stat('src/pkg/sub').st_mode))
os.rename('a2.py', 'a4.py'); os.replace('a4.py', 'a5.py'); print(os.path.exists('a2.py'), os.path.exists('a5.py')); os.truncate('a5.py', 3); print(open('a5.py').read())
fd = os.open('excl', os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o640); os.close(fd); print(oct(os.stat('excl').st_mode & 0o777))
try: os.open('excl', os.O_CREAT | os.O_EXCL | os.O_WRONLY)
except FileExistsError: print('excl exists')
print(sys.stdout.encoding, sys.getfilesystemencoding(), os.environ.get('LANG'))
PY
python3 t.py; echo "rc=$?"
