# python3 waits broken into by signals and timeouts: locks, conditions, barriers, events, queues with timeouts under a ticking interval timer, sigwait and sigtimedwait, pthread_kill, a blocking accept and select interrupted, thread timers cancelled
cat > w.py <<'PY'
import threading, signal, time, os, queue, socket, select, sys
sys.stdout.reconfigure(line_buffering=True)
ticks = [0]
def tick(s, f): ticks[0] += 1
signal.signal(signal.SIGALRM, tick); signal.setitimer(signal.ITIMER_REAL, 0.02, 0.02)
l = threading.Lock(); l.acquire(); t0 = time.monotonic(); r = l.acquire(timeout=0.3); d = time.monotonic() - t0; print('lock timeout', r, 0.25 < d < 2)
c = threading.Condition(); 
with c: t0 = time.monotonic(); r = c.wait(0.3); print('condition timeout', r, 0.25 < time.monotonic() - t0 < 2)
e = threading.Event(); threading.Timer(0.2, e.set).start(); print('event', e.wait(5))
q = queue.Queue(); t0 = time.monotonic()
try: q.get(timeout=0.3)
except queue.Empty: print('queue empty', 0.25 < time.monotonic() - t0 < 2)
b = threading.Barrier(4); out = []
def party(i): out.append(b.wait(5) >= 0)
ts = [threading.Thread(target=party, args=(i,)) for i in range(3)]; [t.start() for t in ts]; party(3); [t.join() for t in ts]; print('barrier', out)
b2 = threading.Barrier(2)
try: b2.wait(0.2)
except threading.BrokenBarrierError: print('barrier broken', b2.broken)
sem = threading.Semaphore(0); got = []
def take(): got.append(sem.acquire(timeout=5))
ts = [threading.Thread(target=take) for _ in range(5)]; [t.start() for t in ts]; time.sleep(0.1); sem.release(5); [t.join() for t in ts]; print('semaphore', got)
tm = threading.Timer(10, print, ('never',)); tm.start(); tm.cancel(); tm.join(); print('timer cancelled')
n = [0]; lk = threading.Lock()
def bump():
    for _ in range(20000):
        with lk: n[0] += 1
ts = [threading.Thread(target=bump) for _ in range(4)]; [t.start() for t in ts]; [t.join() for t in ts]; print('counted', n[0])
s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(); s.settimeout(0.3); t0 = time.monotonic()
try: s.accept()
except TimeoutError: print('accept timeout', 0.25 < time.monotonic() - t0 < 2)
s.close()
r, w = os.pipe(); t0 = time.monotonic(); print('select', select.select([r], [], [], 0.3), 0.25 < time.monotonic() - t0 < 2)
p = select.poll(); p.register(r, select.POLLIN); t0 = time.monotonic(); print('poll', p.poll(300), 0.25 < time.monotonic() - t0 < 2)
ep = select.epoll(); ep.register(r, select.EPOLLIN); t0 = time.monotonic(); print('epoll', ep.poll(0.3), 0.25 < time.monotonic() - t0 < 2)
t0 = time.monotonic(); time.sleep(0.3); print('sleep', 0.25 < time.monotonic() - t0 < 2)
signal.setitimer(signal.ITIMER_REAL, 0); print('ticked', ticks[0] > 10)
signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1, signal.SIGUSR2})
threading.Timer(0.1, os.kill, (os.getpid(), signal.SIGUSR1)).start(); print('sigwait', signal.sigwait({signal.SIGUSR1}))
os.kill(os.getpid(), signal.SIGUSR2); info = signal.sigtimedwait({signal.SIGUSR2}, 1); print('sigtimedwait', info.si_signo, info.si_pid == os.getpid(), info.si_code)
print('sigtimedwait none', signal.sigtimedwait({signal.SIGUSR2}, 0.1))
os.kill(os.getpid(), signal.SIGUSR1); print('pending', sorted(signal.sigpending())); print('waitinfo', signal.sigwaitinfo({signal.SIGUSR1}).si_signo)
signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGUSR1, signal.SIGUSR2})
hits = []
signal.signal(signal.SIGUSR1, lambda s, f: hits.append(threading.current_thread().name))
def victim(): time.sleep(0.3)
t = threading.Thread(target=victim, name='victim'); t.start(); signal.pthread_kill(t.ident, signal.SIGUSR1); t.join(); time.sleep(0.05); print('pthread_kill handled in', hits)
signal.signal(signal.SIGUSR1, signal.SIG_DFL); print('mask', signal.pthread_sigmask(signal.SIG_BLOCK, []))
r2, w2 = os.pipe(); os.set_blocking(w2, False); signal.set_wakeup_fd(w2, warn_on_full_buffer=False)
signal.signal(signal.SIGUSR2, lambda s, f: None); os.kill(os.getpid(), signal.SIGUSR2); print('wakeup byte', os.read(r2, 10))
PY
python3 w.py; echo "rc=$?"
