# a child read line by line, selectors, nonblocking reads, pty.fork, tcp, udp, exit by signal, big input
cat > t.py <<'PY'
import os, sys, subprocess, io, selectors, socket, threading, time, signal, fcntl, errno, pty
p = subprocess.Popen(['sh', '-c', 'for i in 1 2 3; do echo line$i; sleep 0.05; done; echo err >&2'], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
for line in p.stdout: print('got', line.strip())
print('stderr', p.stderr.read().strip(), p.wait())
sel = selectors.DefaultSelector(); r, w = os.pipe(); sel.register(r, selectors.EVENT_READ); threading.Timer(0.05, lambda: os.write(w, b'x')).start()
ev = sel.select(2); print('selector', len(ev), os.read(r, 1))
fl = fcntl.fcntl(r, fcntl.F_GETFL); fcntl.fcntl(r, fcntl.F_SETFL, fl | os.O_NONBLOCK)
try: os.read(r, 1)
except BlockingIOError as e: print('nonblock', errno.errorcode[e.errno])
pid, fd = pty.fork()
if pid == 0:
    print('in pty', os.isatty(0)); sys.stdout.flush(); os._exit(3)
out = b''
while True:
    try: d = os.read(fd, 100)
    except OSError: break
    if not d: break
    out += d
print('pty', out.replace(b'\r', b''), os.waitpid(pid, 0)[1] >> 8)
s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(); port = s.getsockname()[1]
def serve():
    c, _ = s.accept(); c.sendall(c.recv(100)[::-1]); c.close()
threading.Thread(target=serve).start(); c = socket.create_connection(('127.0.0.1', port), timeout=2); c.sendall(b'abc'); print('tcp', c.recv(100)); c.close()
c = socket.socket(); c.settimeout(0.2)
try: c.connect(('127.0.0.1', 1))
except OSError as e: print('refused', type(e).__name__)
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(('127.0.0.1', 0)); v = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); v.sendto(b'dgram', u.getsockname()); print('udp', u.recvfrom(100)[0])
r = subprocess.run(['sh', '-c', 'kill -9 $$'], capture_output=True); print('killed', r.returncode)
r = subprocess.run(['sh', '-c', 'cat > /dev/null'], input=b'x' * 1000000); print('big input', r.returncode)
r = subprocess.run('yes | head -c 100000 | wc -c', shell=True, capture_output=True, text=True); print('yes', r.stdout.strip())
p = subprocess.Popen(['sleep', '5']); p.terminate(); print('terminate', p.wait())
p = subprocess.Popen(['sh', '-c', 'trap "" TERM; sleep 0.3'], ); time.sleep(0.1); p.terminate(); print('ignored', p.wait())
env = dict(os.environ, FOO='bar'); print('env', subprocess.run(['sh', '-c', 'echo $FOO'], env=env, capture_output=True, text=True).stdout.strip())
print('cwd', subprocess.run(['pwd'], cwd='/', capture_output=True, text=True).stdout.strip())
with open('out.txt', 'w') as f: subprocess.run(['echo', 'to file'], stdout=f)
print(open('out.txt').read().strip())
print('devnull', subprocess.run(['sh', '-c', 'echo x; echo y >&2'], stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT).returncode)
r = subprocess.run(['sh', '-c', 'echo o; echo e >&2'], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True); print('merged', sorted(r.stdout.split()))
PY
python3 t.py; echo "rc=$?"
