# shutil, pathlib, mmap, flock, socketpair, pipe2, memfd, pass_fds, sessions, posix_spawn, waitid, asyncio, archives, signals, unix sockets
cat > t.py <<'PY'
import os, sys, subprocess, fcntl, shutil, socket, mmap, signal, asyncio, resource, pathlib, hashlib, zipfile, tarfile, gzip, io, time, select, errno
print('tty', sys.stdin.isatty(), sys.stdout.isatty())
os.makedirs('a/b/c'); [open(f'a/b/{n}.txt', 'w').write(n) for n in 'xyz']; os.symlink('x.txt', 'a/b/l')
shutil.copytree('a', 'a2', symlinks=True); print(sorted(os.listdir('a2/b')), os.readlink('a2/b/l')); shutil.rmtree('a2'); print(os.path.exists('a2'))
print(sorted(p.name for p in pathlib.Path('a').rglob('*.txt')), sorted((e.name, e.is_dir(), e.is_symlink()) for e in os.scandir('a/b')))
os.utime('a/b/x.txt', (1000000000, 1000000000)); print(os.stat('a/b/x.txt').st_mtime)
with open('m', 'wb') as f: f.write(b'0123456789')
with open('m', 'r+b') as f:
    mm = mmap.mmap(f.fileno(), 0); mm[0:2] = b'AB'; mm.flush(); mm.close()
print(open('m', 'rb').read())
f = open('lk', 'w'); fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB); g = open('lk', 'w')
try: fcntl.flock(g, fcntl.LOCK_EX | fcntl.LOCK_NB)
except OSError as e: print('flock', errno.errorcode[e.errno])
fcntl.lockf(f, fcntl.LOCK_EX); print('lockf ok')
a, b = socket.socketpair(); a.sendall(b'pair'); print(b.recv(10)); a.close(); print(b.recv(10))
r, w = os.pipe2(os.O_CLOEXEC); print('cloexec', bool(fcntl.fcntl(r, fcntl.F_GETFD) & fcntl.FD_CLOEXEC))
mf = os.memfd_create('x'); os.write(mf, b'memfd'); os.lseek(mf, 0, 0); print(os.read(mf, 10))
p = subprocess.run(['sh', '-c', 'ls /proc/self/fd | wc -l'], pass_fds=(r,), stdout=subprocess.PIPE, text=True); print('fds', p.stdout.strip())
p = subprocess.run(['sh', '-c', 'echo $(ps -o sid= -p $$ 2>/dev/null | tr -d " ") > /dev/null; echo ok'], start_new_session=True, capture_output=True, text=True); print('session', p.stdout.strip())
p = subprocess.Popen(['sleep', '10'], start_new_session=True); os.killpg(p.pid, signal.SIGTERM); print('killpg', p.wait())
p = subprocess.run(['sh', '-c', 'echo $PPID'], preexec_fn=lambda: os.environ.update(X='1'), capture_output=True, text=True); print('preexec', int(p.stdout) == os.getpid())
pid = os.posix_spawn('/bin/sh', ['sh', '-c', 'exit 5'], os.environ); print('posix_spawn', os.waitpid(pid, 0)[1] >> 8)
p = subprocess.Popen(['sh', '-c', 'exit 6']); print('waitid', os.waitid(os.P_PID, p.pid, os.WEXITED).si_status)
print('rlimit', resource.getrlimit(resource.RLIMIT_NOFILE)[0] > 0, os.cpu_count() >= 1)
async def main():
    proc = await asyncio.create_subprocess_exec('sh', '-c', 'echo async; exit 2', stdout=asyncio.subprocess.PIPE)
    out, _ = await proc.communicate(); print(out, proc.returncode)
    async def handle(rd, wr): data = await rd.readline(); wr.write(data.upper()); await wr.drain(); wr.close()
    srv = await asyncio.start_server(handle, '127.0.0.1', 0); port = srv.sockets[0].getsockname()[1]
    rd, wr = await asyncio.open_connection('127.0.0.1', port); wr.write(b'hello\n'); print(await rd.readline()); wr.close(); srv.close(); await srv.wait_closed()
    await asyncio.wait_for(asyncio.sleep(0.05), 1); print('asyncio done')
asyncio.run(main())
print(hashlib.sha256(b'x').hexdigest()[:12])
with zipfile.ZipFile('z.zip', 'w', zipfile.ZIP_DEFLATED) as z: z.writestr('in/a.txt', 'zipped')
print(zipfile.ZipFile('z.zip').read('in/a.txt'))
with tarfile.open('t.tgz', 'w:gz') as t: t.add('a')
print(sorted(tarfile.open('t.tgz').getnames()))
print(gzip.decompress(gzip.compress(b'gz')))
def h(s, f): print('usr1'); 
signal.signal(signal.SIGUSR1, h); os.kill(os.getpid(), signal.SIGUSR1); signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGUSR2]); os.kill(os.getpid(), signal.SIGUSR2); print('pending', signal.SIGUSR2 in signal.sigpending())
print(signal.sigtimedwait([signal.SIGUSR2], 1).si_signo == signal.SIGUSR2)
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM); s.bind('u.sock'); s.listen(); c = socket.socket(socket.AF_UNIX); c.connect('u.sock'); k, _ = s.accept(); c.send(b'unix'); print(k.recv(10))
print(socket.gethostbyname('localhost'), socket.getaddrinfo('127.0.0.1', 80, type=socket.SOCK_STREAM)[0][4])
t0 = time.monotonic(); time.sleep(0.1); print('slept', 0.09 < time.monotonic() - t0 < 1)
print(os.get_terminal_size() if sys.stdout.isatty() else 'notty', shutil.get_terminal_size().columns)
PY
python3 t.py; echo "rc=$?"
