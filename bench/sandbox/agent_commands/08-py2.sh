# os.walk, tempfile, json, sqlite3, threads, locks, signal.alarm, setitimer, select, poll
mkdir -p tree/a/b; echo 1 > tree/a/f; echo 2 > tree/a/b/g
cat > t.py <<'PY'
import os, sys, json, tempfile, threading, signal, select, time
for root, dirs, files in sorted(os.walk('tree')):
    print(root, sorted(dirs), sorted(files))
with tempfile.TemporaryDirectory() as d:
    p = os.path.join(d, 'x.json')
    with open(p, 'w') as f: json.dump({'a': [1, 2, {'b': None}], 'u': '\u00e9'}, f)
    print(json.load(open(p)), oct(os.stat(d).st_mode & 0o777))
    fd, name = tempfile.mkstemp(dir=d); os.write(fd, b'abc'); os.close(fd); print(os.path.getsize(name), oct(os.stat(name).st_mode & 0o777))
print('gone', os.path.exists(d))
with tempfile.NamedTemporaryFile('w+') as f:
    f.write('named'); f.flush(); f.seek(0); print(f.read())
with tempfile.TemporaryFile() as f:
    f.write(b'anon'); f.seek(0); print(f.read())
try:
    import sqlite3
    c = sqlite3.connect('db.sqlite'); c.execute('create table t(a, b)'); c.executemany('insert into t values (?, ?)', [(i, str(i)) for i in range(100)]); c.commit()
    print('sqlite', c.execute('select count(*), sum(a) from t').fetchone()); c.close()
    c = sqlite3.connect(':memory:'); print(c.execute('select 1+1').fetchone())
except ImportError as e:
    print('no sqlite3')
out = []
def work(i): out.append(i * i)
ts = [threading.Thread(target=work, args=(i,)) for i in range(8)]
[t.start() for t in ts]; [t.join() for t in ts]; print('threads', sorted(out))
lock = threading.Lock(); cnt = [0]
def inc():
    for _ in range(10000):
        with lock: cnt[0] += 1
ts = [threading.Thread(target=inc) for _ in range(4)]; [t.start() for t in ts]; [t.join() for t in ts]; print('count', cnt[0])
ev = threading.Event(); threading.Timer(0.1, ev.set).start(); print('event', ev.wait(5))
def h(s, f): raise TimeoutError('alarm')
signal.signal(signal.SIGALRM, h); signal.alarm(1)
try:
    time.sleep(5)
except TimeoutError as e:
    print('alarm', e)
signal.setitimer(signal.ITIMER_REAL, 0.1)
try:
    time.sleep(5)
except TimeoutError as e:
    print('itimer', e)
r, w = os.pipe()
print('select empty', select.select([r], [], [], 0.1))
os.write(w, b'ping'); rl, _, _ = select.select([r], [], [], 1); print('select ready', rl == [r], os.read(r, 10))
os.close(w); rl, _, _ = select.select([r], [], [], 1); print('eof', rl == [r], os.read(r, 10))
pl = select.poll(); r2, w2 = os.pipe(); pl.register(r2, select.POLLIN); print('poll', pl.poll(50)); os.write(w2, b'z'); print('poll', pl.poll(50))
import queue, concurrent.futures
with concurrent.futures.ThreadPoolExecutor(2) as ex: print('pool', list(ex.map(lambda x: x + 1, range(5))))
print(os.getcwd() == os.environ.get('PWD', os.getcwd()), os.path.realpath('.') == os.getcwd())
PY
python3 t.py; echo "rc=$?"
