# sqlite3 from python: two processes writing one database with BEGIN IMMEDIATE and a busy timeout, rollback journal and WAL, a reader during a write
cat > s.py <<'PY'
import sqlite3, os, sys, time, multiprocessing as mp
def writer(path, tag, n, journal):
    c = sqlite3.connect(path, timeout=30, isolation_level=None)
    for i in range(n):
        c.execute('BEGIN IMMEDIATE'); v = c.execute('select v from t where k=1').fetchone()[0]
        c.execute('update t set v=? where k=1', (v + 1,)); c.execute('insert into log values (?, ?)', (tag, i)); c.execute('COMMIT')
    c.close()
for journal in ('delete', 'wal'):
    path = 'db-' + journal
    c = sqlite3.connect(path, isolation_level=None); print(journal, c.execute('pragma journal_mode=' + journal).fetchone())
    c.execute('create table t(k primary key, v)'); c.execute('create table log(tag, i)'); c.execute('insert into t values (1, 0)'); c.close()
    ps = [mp.get_context('fork').Process(target=writer, args=(path, t, 50, journal)) for t in 'ab']
    [p.start() for p in ps]; [p.join() for p in ps]; print('exits', [p.exitcode for p in ps])
    c = sqlite3.connect(path); print('counter', c.execute('select v from t').fetchone(), c.execute('select tag, count(*) from log group by tag order by tag').fetchall())
    print('check', c.execute('pragma integrity_check').fetchone()); c.close()
    a = sqlite3.connect(path, isolation_level=None, timeout=0); b = sqlite3.connect(path, isolation_level=None, timeout=0)
    a.execute('BEGIN IMMEDIATE'); a.execute('update t set v=-1')
    try: b.execute('BEGIN IMMEDIATE'); print('second writer got it')
    except sqlite3.OperationalError as e: print('second writer', e)
    print('reader sees', b.execute('select v from t').fetchone())
    a.execute('COMMIT'); print('after commit', b.execute('select v from t').fetchone())
    b.execute('BEGIN'); b.execute('select v from t').fetchone()
    try: a.execute('update t set v=5'); print('write during read ok')
    except sqlite3.OperationalError as e: print('write during read', e)
    b.execute('COMMIT'); a.close(); b.close()
    print('files', sorted(f.replace(path, 'DB') for f in os.listdir('.') if f.startswith(path)))
c = sqlite3.connect('db-wal'); print('ckpt', c.execute('pragma wal_checkpoint(TRUNCATE)').fetchone()); c.close()
print('wal size', os.path.getsize('db-wal-wal') if os.path.exists('db-wal-wal') else 'none')
m = sqlite3.connect('file:mem?mode=memory&cache=shared', uri=True); m.execute('create table x(a)'); m.executemany('insert into x values (?)', [(i,) for i in range(1000)])
print('mem', m.execute('select sum(a) from x').fetchone(), sqlite3.sqlite_version_info >= (3, 0))
PY
python3 s.py; echo "rc=$?"; ls db-* | sort
