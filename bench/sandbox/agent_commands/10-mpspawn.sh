# multiprocessing by spawn and forkserver
cat > t.py <<'PY'
import multiprocessing as mp
def sq(x): return x * x
if __name__ == '__main__':
    for method in ('spawn', 'forkserver'):
        with mp.get_context(method).Pool(2) as p: print(method, p.map(sq, range(6)))
PY
python3 t.py; echo "rc=$?"
