# python3 os calls under build and test tools: copies by sendfile and splice, locks between processes, rlimits, epoll, eventfd, pidfd, ptys and termios, /proc, wait4, big folders
cat > t.py <<'PY'
import os, sys, fcntl, struct, resource, select, signal, errno, time, termios, tty, threading, subprocess, shutil
sys.stdout.reconfigure(line_buffering=True)
def err(f, *a):
    try: return f(*a)
    except OSError as e: return errno.errorcode[e.errno]
open('src', 'wb').write(bytes(range(256)) * 4000)
a = os.open('src', os.O_RDONLY); b = os.open('dst', os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
print('sendfile', os.sendfile(b, a, 100, 5000), os.lseek(a, 0, os.SEEK_CUR), os.lseek(b, 0, os.SEEK_CUR))
print('copy_file_range', os.copy_file_range(a, b, 3000, 0), os.lseek(a, 0, os.SEEK_CUR), os.path.getsize('dst'))
r, w = os.pipe(); print('splice', os.splice(a, w, 1000, offset_src=10), os.splice(r, b, 1000), os.path.getsize('dst'))
os.close(b); d = open('dst', 'rb').read(); print('copied right', d[:5000] == open('src', 'rb').read()[100:5100], d[8000:8005] == bytes(range(10, 15)))
shutil.copyfile('src', 'dst2'); print('copyfile', open('dst2', 'rb').read() == open('src', 'rb').read())
print('pread', os.pread(a, 4, 254), 'pwrite', err(os.pwrite, a, b'x', 0)); os.close(a)
fd = os.open('ap', os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644); os.write(fd, b'one'); os.lseek(fd, 0, 0); os.write(fd, b'two'); os.pwrite(fd, b'X', 0); os.close(fd); print('append', open('ap', 'rb').read())
fd = os.open('fa', os.O_RDWR | os.O_CREAT, 0o644); os.posix_fallocate(fd, 0, 10000); os.fsync(fd); os.fdatasync(fd); print('fallocate', os.fstat(fd).st_size, err(os.ftruncate, fd, -1)); os.close(fd)
f = open('lockme', 'w'); fcntl.lockf(f, fcntl.LOCK_EX, 10, 0)
pid = os.fork()
if pid == 0:
    g = open('lockme', 'w')
    try: fcntl.lockf(g, fcntl.LOCK_EX | fcntl.LOCK_NB, 10, 0); os._exit(1)
    except OSError as e: pass
    try: fcntl.lockf(g, fcntl.LOCK_EX | fcntl.LOCK_NB, 10, 20); os._exit(0)
    except OSError: os._exit(2)
print('lockf child', os.waitpid(pid, 0)[1] >> 8)
lk = struct.pack('hhqqi', fcntl.F_WRLCK, 0, 0, 5, 0)
pid = os.fork()
if pid == 0:
    g = open('lockme', 'r+'); res = fcntl.fcntl(g, fcntl.F_GETLK, lk); t, wh, st, ln, who = struct.unpack('hhqqi', res); os._exit(10 + (t == fcntl.F_WRLCK) + 2 * (who == os.getppid()))
print('getlk', os.waitpid(pid, 0)[1] >> 8)
fcntl.flock(f, fcntl.LOCK_EX); pid = os.fork()
if pid == 0:
    g = open('lockme'); t0 = time.monotonic(); fcntl.flock(g, fcntl.LOCK_SH); os._exit(0 if time.monotonic() - t0 > 0.15 else 1)
time.sleep(0.3); fcntl.flock(f, fcntl.LOCK_UN); print('flock waited', os.waitpid(pid, 0)[1] >> 8)
pid = os.fork()
if pid == 0:
    resource.setrlimit(resource.RLIMIT_FSIZE, (1000, 1000)); signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    fd = os.open('big', os.O_WRONLY | os.O_CREAT, 0o644); n = os.write(fd, b'x' * 1500); os._exit(100 + (n == 1000) + 2 * (err(os.write, fd, b'y') == 'EFBIG'))
print('fsize', os.waitpid(pid, 0)[1] >> 8, os.path.getsize('big'))
pid = os.fork()
if pid == 0:
    resource.setrlimit(resource.RLIMIT_FSIZE, (10, 10)); fd = os.open('big2', os.O_WRONLY | os.O_CREAT, 0o644); n = os.write(fd, b'x' * 20); os._exit(n + 10 * (err(os.write, fd, b'y') == 'EFBIG'))
print('fsize ignored by python', os.waitpid(pid, 0)[1] >> 8, os.path.getsize('big2'))
pid = os.fork()
if pid == 0:
    resource.setrlimit(resource.RLIMIT_NOFILE, (20, 20)); fds = []
    try:
        while True: fds.append(os.open('src', os.O_RDONLY))
    except OSError as e: os._exit(errno.EMFILE == e.errno and max(fds) == 19)
print('nofile', os.waitpid(pid, 0)[1] >> 8, resource.getrlimit(resource.RLIMIT_NOFILE)[0] > 20)
pid = os.fork()
if pid == 0:
    x = bytearray(30 * 1024 * 1024); x[::4096] = b'z' * len(x[::4096]); os._exit(0)
_, st, ru = os.wait4(pid, 0); print('wait4', st, ru.ru_maxrss > 30000, ru.ru_utime >= 0)
ep = select.epoll(); r, w = os.pipe(); ep.register(r, select.EPOLLIN); print('epoll empty', ep.poll(0.05)); os.write(w, b'ab')
print('epoll level', ep.poll(0.1) == [(r, select.EPOLLIN)], ep.poll(0) == [(r, select.EPOLLIN)]); ep.modify(r, select.EPOLLIN | select.EPOLLET); print('epoll edge', len(ep.poll(0)), len(ep.poll(0)))
os.write(w, b'c'); print('edge again', len(ep.poll(0))); os.close(w); print('hup', ep.poll(0)[0][1] & select.EPOLLHUP != 0); ep.close()
e = os.eventfd(0); os.eventfd_write(e, 3); os.eventfd_write(e, 4); print('eventfd', os.eventfd_read(e)); os.set_blocking(e, False); print('empty', err(os.eventfd_read, e))
s = os.eventfd(2, os.EFD_SEMAPHORE | os.EFD_NONBLOCK); print('semaphore', os.eventfd_read(s), os.eventfd_read(s), err(os.eventfd_read, s))
p = subprocess.Popen(['sleep', '0.2']); pf = os.pidfd_open(p.pid); print('pidfd before', select.select([pf], [], [], 0)[0] == []); print('pidfd after', select.select([pf], [], [], 5)[0] == [pf], p.wait())
p = subprocess.Popen(['sleep', '5']); pf = os.pidfd_open(p.pid); signal.pidfd_send_signal(pf, signal.SIGTERM); print('pidfd kill', p.wait())
got = []; signal.signal(signal.SIGUSR1, lambda s, f: got.append(s)); threading.Timer(0.1, lambda: os.kill(os.getpid(), signal.SIGUSR1)).start(); t0 = time.monotonic(); time.sleep(0.3); print('sleep resumed', got == [signal.SIGUSR1], time.monotonic() - t0 >= 0.29)
r2, w2 = os.pipe(); os.set_blocking(w2, False); signal.set_wakeup_fd(w2); os.kill(os.getpid(), signal.SIGUSR1); print('wakeup fd', os.read(r2, 10) == bytes([signal.SIGUSR1])); signal.set_wakeup_fd(-1)
def raise_alarm(s, f): raise TimeoutError
signal.signal(signal.SIGALRM, raise_alarm); signal.setitimer(signal.ITIMER_REAL, 0.1); r3, w3 = os.pipe()
try: os.read(r3, 1)
except TimeoutError: print('read broken by alarm')
print('itimer', signal.setitimer(signal.ITIMER_REAL, 10)[0] == 0, 9 < signal.getitimer(signal.ITIMER_REAL)[0] <= 10); signal.setitimer(signal.ITIMER_REAL, 0)
m, sl = os.openpty(); at = termios.tcgetattr(sl); print('pty', os.isatty(sl), bool(at[3] & termios.ECHO), bool(at[3] & termios.ICANON), os.ttyname(sl).startswith('/dev/pts/'))
os.write(m, b'abc\n'); print('canon read', os.read(sl, 100)); print('echo', os.read(m, 100))
tty.setraw(sl); at = termios.tcgetattr(sl); print('raw', bool(at[3] & termios.ECHO), bool(at[3] & termios.ICANON)); os.write(m, b'xy'); print('raw read', os.read(sl, 100))
os.write(sl, b'out\n'); print('onlcr off', os.read(m, 100)); termios.tcsetattr(sl, termios.TCSANOW, termios.tcgetattr(sl)); fcntl.ioctl(sl, termios.TIOCSWINSZ, struct.pack('HHHH', 30, 100, 0, 0))
print('winsize', struct.unpack('HHHH', fcntl.ioctl(m, termios.TIOCGWINSZ, b'\0' * 8))[:2]); os.close(sl); print('master after close', err(os.read, m, 10))
print('fds', sorted(os.listdir('/proc/self/fd'))[:3], os.readlink('/proc/self/cwd') == os.getcwd(), open('/proc/self/stat').read().split(')')[1].split()[0])
print('maps', any('python' in l for l in open('/proc/self/maps')), open('/proc/self/comm').read().strip())
ev = threading.Event(); th = threading.Thread(target=ev.wait); th.start(); print('threads', [l.split()[1] for l in open('/proc/self/status') if l.startswith('Threads')], len(os.listdir('/proc/self/task'))); ev.set(); th.join()
print('affinity', len(os.sched_getaffinity(0)) >= 1, os.getpriority(os.PRIO_PROCESS, 0)); os.setpriority(os.PRIO_PROCESS, 0, 5); print('nice', os.nice(0), err(os.setpriority, os.PRIO_PROCESS, 0, -5) if os.getuid() else 'root')
os.mkfifo('ff'); print('fifo nonblock writer', err(os.open, 'ff', os.O_WRONLY | os.O_NONBLOCK)); rf = os.open('ff', os.O_RDONLY | os.O_NONBLOCK); wf = os.open('ff', os.O_WRONLY | os.O_NONBLOCK); os.write(wf, b'q'); print('fifo', os.read(rf, 5)); os.close(wf); print('fifo eof', os.read(rf, 5))
os.mkdir('many'); [open(f'many/f{i:04d}', 'w').close() for i in range(1500)]; print('many', len(os.listdir('many')), len(list(os.scandir('many'))), sorted(os.listdir('many'))[-1])
for i in range(0, 1500, 2): os.unlink(f'many/f{i:04d}')
print('after unlink', len(os.listdir('many'))); shutil.rmtree('many'); print('statvfs', os.statvfs('.').f_bsize > 0)
print('umask', oct(os.umask(0o27))); fd = os.open('um', os.O_CREAT | os.O_WRONLY, 0o666); print(oct(os.fstat(fd).st_mode & 0o777)); os.mkdir('umd', 0o777); print(oct(os.stat('umd').st_mode & 0o777))
print(os.times().elapsed > 0, os.getloadavg()[0] >= 0, os.uname().machine, os.getpgrp() == os.getpgid(0), os.getsid(0) > 0)
PY
python3 t.py; echo "rc=$?"
