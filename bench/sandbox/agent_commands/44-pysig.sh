# python3 signals, timers, fork statuses, selectors, subprocess timeouts, concurrent.futures, multiprocessing queues and pools
cat > g.py <<'PY'
import os, sys, signal, time, selectors, subprocess, concurrent.futures as cf, multiprocessing as mp, threading, errno
sys.stdout.reconfigure(line_buffering=True)
hits = []
signal.signal(signal.SIGALRM, lambda s, f: hits.append('alrm')); signal.alarm(1); time.sleep(3); print('alarm', hits, signal.alarm(0))
n = [0]
def tick(s, f): n[0] += 1
signal.signal(signal.SIGALRM, tick); signal.setitimer(signal.ITIMER_REAL, 0.05, 0.05)
while n[0] < 5: signal.pause()
signal.setitimer(signal.ITIMER_REAL, 0); print('itimer', n[0] >= 5, signal.getitimer(signal.ITIMER_REAL))
signal.signal(signal.SIGALRM, lambda s, f: 1 / 0); signal.setitimer(signal.ITIMER_REAL, 0.1)
try: time.sleep(2)
except ZeroDivisionError: print('handler raised into sleep')
r, w = os.pipe(); signal.signal(signal.SIGALRM, lambda s, f: None); signal.setitimer(signal.ITIMER_REAL, 0.1)
os.set_blocking(r, True); t = threading.Timer(0.3, os.write, (w, b'x')); t.start(); print('read across EINTR', os.read(r, 1)); t.join()
signal.set_wakeup_fd(-1)
for code in range(4):
    pid = os.fork()
    if pid == 0:
        if code == 0: os._exit(7)
        if code == 1: os.kill(os.getpid(), signal.SIGKILL)
        if code == 2: signal.signal(signal.SIGTERM, signal.SIG_DFL); os.kill(os.getpid(), signal.SIGTERM); time.sleep(5)
        if code == 3: os.kill(os.getpid(), signal.SIGSTOP); os._exit(1)
    if code == 3:
        _, st = os.waitpid(pid, os.WUNTRACED); print('stopped', os.WIFSTOPPED(st), os.WSTOPSIG(st))
        os.kill(pid, signal.SIGCONT); _, st = os.waitpid(pid, os.WCONTINUED); print('continued', os.WIFCONTINUED(st))
        _, st = os.waitpid(pid, 0)
    else: _, st = os.waitpid(pid, 0)
    print('status', code, os.WIFEXITED(st), os.WIFSIGNALED(st), os.WEXITSTATUS(st) if os.WIFEXITED(st) else os.WTERMSIG(st), os.waitstatus_to_exitcode(st))
try: os.waitpid(-1, 0)
except ChildProcessError as e: print('no child', e.errno == errno.ECHILD)
sel = selectors.DefaultSelector(); pipes = [os.pipe() for _ in range(3)]
for i, (a, b) in enumerate(pipes): sel.register(a, selectors.EVENT_READ, i)
os.write(pipes[1][1], b'one'); os.write(pipes[2][1], b'two')
print('ready', sorted(k.data for k, ev in sel.select(1))); os.close(pipes[0][1])
print('eof ready', sorted(k.data for k, ev in sel.select(1))); print('eof read', os.read(pipes[0][0], 10))
sel.close()
try: subprocess.run(['sleep', '10'], timeout=0.3)
except subprocess.TimeoutExpired as e: print('timeout', e.cmd)
try: subprocess.run(['sh', '-c', 'echo partial; sleep 10'], timeout=0.5, capture_output=True)
except subprocess.TimeoutExpired as e: print('timeout out', e.stdout)
p = subprocess.Popen(['sleep', '10']); p.terminate(); print('terminate', p.wait())
p = subprocess.Popen(['sh', '-c', 'trap "exit 5" TERM; while :; do sleep 0.05; done']); time.sleep(0.3); p.terminate(); print('trapped', p.wait())
print('check', subprocess.run('exit 4', shell=True).returncode, subprocess.check_output(['echo', 'out']))
p = subprocess.Popen(['cat'], stdin=subprocess.PIPE, stdout=subprocess.PIPE); o, _ = p.communicate(b'x' * 200000, timeout=20); print('communicate', len(o), p.returncode)
with cf.ThreadPoolExecutor(4) as ex: print('threads', list(ex.map(lambda x: x * 2, range(8))))
with cf.ProcessPoolExecutor(2, mp_context=mp.get_context('fork')) as ex:
    fs = [ex.submit(pow, 2, i) for i in range(6)]; print('procs', sorted(f.result() for f in cf.as_completed(fs)))
    try: ex.submit(int, 'x').result()
    except ValueError as e: print('proc raised', type(e).__name__)
ctx = mp.get_context('fork'); q = ctx.Queue(); jq = ctx.JoinableQueue()
def work(q, jq):
    while (v := jq.get()) is not None: q.put(v * v); jq.task_done()
    jq.task_done()
ws = [ctx.Process(target=work, args=(q, jq)) for _ in range(3)]; [w.start() for w in ws]
for i in range(20): jq.put(i)
for _ in ws: jq.put(None)
jq.join(); print('queue', sorted(q.get(timeout=10) for _ in range(20))); [w.join() for w in ws]; print('workers', [w.exitcode for w in ws])
with ctx.Pool(3) as pool:
    print('imap', list(pool.imap_unordered(abs, range(-5, 0))) and sorted(pool.imap_unordered(abs, range(-5, 0))))
    print('async', pool.apply_async(divmod, (17, 5)).get(timeout=10), pool.starmap(pow, [(2, 3), (3, 2)]))
pr = ctx.Process(target=time.sleep, args=(10,)); pr.start(); pr.terminate(); pr.join(); print('terminated', pr.exitcode)
pr = ctx.Process(target=os._exit, args=(3,)); pr.start(); pr.join(); print('exitcode', pr.exitcode)
e = ctx.Event(); pr = ctx.Process(target=e.set); pr.start(); print('event', e.wait(10)); pr.join()
lock = ctx.Lock(); val = ctx.Value('i', 0)
def inc(l, v):
    for _ in range(200):
        with l: v.value += 1
ps = [ctx.Process(target=inc, args=(lock, val)) for _ in range(3)]; [p.start() for p in ps]; [p.join() for p in ps]; print('shared', val.value)
a, b = ctx.Pipe(); pr = ctx.Process(target=lambda c: c.send(('hi', os.getpid() > 0)), args=(b,)); pr.start(); print('pipe', a.recv()); pr.join()
PY
python3 g.py; echo "rc=$?"
