# socket edges a dev server meets: a server restarted on its port, dual-stack and ::1 listeners, non-blocking connects, refused UDP, peeks, half-closes, abstract and unix path errors, credentials, descriptors passed to a child
cat > k.py <<'PY'
import socket, os, select, errno, struct, array, time, threading
def e(f, *a):
    try: return f(*a)
    except OSError as x: return errno.errorcode.get(x.errno, x.errno)
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(('127.0.0.1', 0)); s.listen(); port = s.getsockname()[1]
c = socket.create_connection(('127.0.0.1', port)); a, _ = s.accept(); a.sendall(b'bye'); a.close(); print('client got', c.recv(10)); c.close(); s.close()
s2 = socket.socket(); s2.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); print('rebind with reuse', e(s2.bind, ('127.0.0.1', port))); s2.listen(); s2.close()
x = socket.socket(); x.bind(('127.0.0.1', 0)); x.listen(); y = socket.socket(); print('bind in use', e(y.bind, x.getsockname())); x.close(); y.close()
d = socket.socket(socket.AF_INET6); d.bind(('::', 0)); d.listen(); print('v6only', d.getsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY))
p = d.getsockname()[1]; c4 = socket.create_connection(('127.0.0.1', p)); a, peer = d.accept(); print('dual-stack peer', peer[0]); a.sendall(b'4'); print(c4.recv(1))
c6 = socket.create_connection(('::1', p)); a6, peer = d.accept(); print('v6 peer', peer[0], a6.getsockname()[0]); [z.close() for z in (c4, a, c6, a6, d)]
n = socket.socket(); n.setblocking(False); l = socket.socket(); l.bind(('127.0.0.1', 0)); l.listen()
r = n.connect_ex(l.getsockname()); print('nonblocking connect', errno.errorcode.get(r, r)); select.select([], [n], [], 5); print('so_error', n.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR))
a, _ = l.accept(); print('recv empty', e(n.recv, 1)); a.sendall(b'peekme'); select.select([n], [], [], 5)
print('peek', n.recv(4, socket.MSG_PEEK), n.recv(100)); a.shutdown(socket.SHUT_WR); select.select([n], [], [], 5); print('after shut', n.recv(10))
n.sendall(b'still'); print('half-closed peer reads', a.recv(10)); n.close(); a.close()
q = socket.socket(); q.bind(('127.0.0.1', 0)); dead = q.getsockname(); q.close()
m = socket.socket(); m.setblocking(False); r = m.connect_ex(dead); select.select([], [m], [], 5); print('refused', errno.errorcode.get(r, r), errno.errorcode.get(m.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR))); m.close()
print('blocking refused', e(socket.create_connection, dead))
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(('127.0.0.1', 0)); qq = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); qq.bind(('127.0.0.1', 0)); dp = qq.getsockname(); qq.close()
u.connect(dp); u.send(b'x'); time.sleep(0.1); print('udp refused', e(u.recv, 10)); print('then', e(u.send, b'y')); u.close()
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(('127.0.0.1', 0)); v = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
v.sendto(b'a' * 100, u.getsockname()); print('truncated', len(u.recv(10)), e(u.recv, 10, socket.MSG_DONTWAIT))
v.sendto(b'hello', u.getsockname()); print('peek dgram', u.recvfrom(2, socket.MSG_PEEK)[0], u.recv(100)); u.close(); v.close()
ab = socket.socket(socket.AF_UNIX); ab.bind('\0fw-abstract-test'); ab.listen(); print('abstract name', ab.getsockname())
cc = socket.socket(socket.AF_UNIX); cc.connect('\0fw-abstract-test'); aa, _ = ab.accept()
pid, uid, gid = struct.unpack('3i', aa.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, 12)); print('peercred', pid == os.getpid(), uid == os.getuid(), gid == os.getgid())
print('abstract in use', e(socket.socket(socket.AF_UNIX).bind, '\0fw-abstract-test')); [z.close() for z in (ab, cc, aa)]
f = socket.socket(socket.AF_UNIX); f.bind('p.sock'); print('path in use', e(socket.socket(socket.AF_UNIX).bind, 'p.sock')); print('not listening', e(socket.socket(socket.AF_UNIX).connect, 'p.sock')); f.close()
print('stale path', e(socket.socket(socket.AF_UNIX).connect, 'p.sock')); print('long path', e(socket.socket(socket.AF_UNIX).bind, 'x' * 200))
print('regular file', e(socket.socket(socket.AF_UNIX).connect, 'k.py'))
l = socket.socket(socket.AF_UNIX); l.bind('fd.sock'); l.listen(); rd, wr = os.pipe()
pid = os.fork()
if pid == 0:
    c = socket.socket(socket.AF_UNIX); c.connect('fd.sock'); msg, anc, fl, ad = c.recvmsg(10, socket.CMSG_SPACE(4))
    fd = array.array('i', anc[0][2])[0]; os.write(fd, b'via passed fd'); os._exit(0 if msg == b'take' else 1)
a, _ = l.accept(); a.sendmsg([b'take'], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array('i', [wr]))]); os.close(wr)
print('child', os.waitpid(pid, 0)[1], os.read(rd, 100)); a.close(); l.close()
t = socket.socket(); t.bind(('127.0.0.1', 0)); t.listen(1); t.settimeout(0.2); print('accept timeout', e(t.accept))
t.setblocking(False); print('accept nonblocking', e(t.accept)); t.close()
sp = socket.socket(); sp.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1); print('nodelay', sp.getsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY) != 0, 'type', sp.getsockopt(socket.SOL_SOCKET, socket.SO_TYPE), 'unbound', sp.getsockname()); sp.close()
ls = socket.socket(); ls.bind(('127.0.0.1', 0)); ls.listen(); cs = socket.create_connection(ls.getsockname()); ac, _ = ls.accept(); ac.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0)); ac.close(); time.sleep(0.1)
print('reset', e(cs.recv, 10)); cs.close(); ls.close()
ls = socket.socket(); ls.bind(('127.0.0.1', 0)); ls.listen(); cs = socket.create_connection(ls.getsockname()); ac, _ = ls.accept(); ac.close(); time.sleep(0.1)
print('write to closed', e(cs.send, b'a'), end=' '); time.sleep(0.1); print(e(cs.send, b'b')); cs.close(); ls.close()
print('getaddrinfo', sorted(set(x[4][0] for x in socket.getaddrinfo('localhost', 80, type=socket.SOCK_STREAM))))
PY
python3 k.py; echo "rc=$?"
