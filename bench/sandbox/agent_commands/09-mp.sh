# multiprocessing by fork: a pool of two, a queue, fork and a pipe
cat > t.py <<'PY'
import multiprocessing as mp, os
def sq(x): return x * x
def child(q): q.put(('child', os.getpid() != os.getppid()))
if __name__ == '__main__':
    for method in ('fork',):
        ctx = mp.get_context(method)
        with ctx.Pool(2) as p: print(method, p.map(sq, range(10)))
        q = ctx.Queue(); pr = ctx.Process(target=child, args=(q,)); pr.start(); print(q.get(timeout=10)); pr.join(); print('exit', pr.exitcode)
    pid = os.fork()
    if pid == 0: os._exit(9)
    _, st = os.waitpid(pid, 0); print('fork', os.WEXITSTATUS(st))
    r, w = os.pipe(); pid = os.fork()
    if pid == 0:
        os.close(r); os.write(w, b'from child'); os._exit(0)
    os.close(w); print(os.read(r, 100)); os.waitpid(pid, 0)
PY
python3 t.py; echo "rc=$?"
