# python3 -m http.server in the background fetched by urllib, a threaded socketserver, a unix-socket server, then the servers killed
mkdir -p srv/sub; echo served > srv/index.txt; echo deep > srv/sub/d.txt
cd srv; python3 -u -m http.server 0 --bind 127.0.0.1 > ../log 2>&1 & p=$!; cd ..
for i in $(seq 1 200); do port=$(sed -n 's/.*port \([0-9]*\).*/\1/p' log); [ -n "$port" ] && break; sleep 0.1; done
cat > get.py <<'PY'
import sys, urllib.request, urllib.error
base = 'http://127.0.0.1:%s' % sys.argv[1]
print(urllib.request.urlopen(base + '/index.txt', timeout=20).read())
r = urllib.request.urlopen(base + '/sub/', timeout=20); print(r.status, r.headers['Content-Type'], b'd.txt' in r.read())
try: urllib.request.urlopen(base + '/nosuch', timeout=20)
except urllib.error.HTTPError as e: print('http error', e.code)
req = urllib.request.Request(base + '/index.txt', method='HEAD'); r = urllib.request.urlopen(req, timeout=20); print('head', r.status, r.headers['Content-Length'])
try: urllib.request.urlopen('http://127.0.0.1:1/', timeout=20)
except urllib.error.URLError as e: print('refused', type(e.reason).__name__)
PY
python3 get.py $port; echo "get rc=$?"; kill $p; wait $p; echo "server rc=$?"; grep -c '"GET /index.txt HTTP/1.1" 200' log
cat > ts.py <<'PY'
import socketserver, socket, threading, os, sys
class H(socketserver.StreamRequestHandler):
    def handle(self):
        for line in self.rfile:
            self.wfile.write(line.upper())
class S(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True; allow_reuse_address = True
srv = S(('127.0.0.1', 0), H); t = threading.Thread(target=srv.serve_forever); t.start()
def client(i, out):
    with socket.create_connection(srv.server_address, timeout=20) as c:
        f = c.makefile('rwb'); got = []
        for k in range(20):
            f.write(b'c%d line %d\n' % (i, k)); f.flush(); got.append(f.readline())
        c.shutdown(socket.SHUT_WR); out[i] = (len(got), got[-1], f.read())
out = {}; th = [threading.Thread(target=client, args=(i, out)) for i in range(4)]
[x.start() for x in th]; [x.join() for x in th]
for i in sorted(out): print(i, out[i])
srv.shutdown(); srv.server_close(); t.join(); print('tcp done', threading.active_count())
path = 'u.sock'
class U(socketserver.ThreadingMixIn, socketserver.UnixStreamServer): daemon_threads = True
us = U(path, H); ut = threading.Thread(target=us.serve_forever); ut.start()
print('sock is', 'socket' if __import__('stat').S_ISSOCK(os.stat(path).st_mode) else 'other')
pid = os.fork()
if pid == 0:
    c = socket.socket(socket.AF_UNIX); c.connect(path); c.sendall(b'from child\n'); c.shutdown(socket.SHUT_WR)
    d = b''
    while True:
        b = c.recv(100)
        if not b: break
        d += b
    os._exit(0 if d == b'FROM CHILD\n' else 1)
print('child', os.waitpid(pid, 0)[1])
c = socket.socket(socket.AF_UNIX); c.connect(path); print('peer', c.getpeername() == path); c.close()
us.shutdown(); us.server_close(); ut.join(); os.unlink(path)
try: socket.socket(socket.AF_UNIX).connect(path)
except OSError as e: print('gone', type(e).__name__)
d = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM); d.bind('d.sock'); e = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM); e.bind('e.sock')
e.sendto(b'dgram', 'd.sock'); m, a = d.recvfrom(100); print(m, a); d.sendto(b'back', a); print(e.recv(100))
a, b = socket.socketpair(); a.sendall(b'pair'); print(b.recv(10)); a.close(); print(b.recv(10))
PY
python3 ts.py; echo "ts rc=$?"
