# asyncio streams over TCP and a unix socket, asyncio subprocesses with pipes, a timeout that kills, gather and wait_for
cat > a.py <<'PY'
import asyncio, sys, os, signal
async def echo(reader, writer):
    while True:
        line = await reader.readline()
        if not line: break
        writer.write(line.rstrip()[::-1] + b'\n'); await writer.drain()
    writer.close(); await writer.wait_closed()
async def client(host, port, n):
    r, w = await asyncio.open_connection(host, port)
    got = []
    for i in range(n):
        w.write(b'abc%d\n' % i); await w.drain(); got.append(await r.readline())
    w.write_eof(); rest = await r.read(); w.close(); await w.wait_closed(); return got[-1], rest
async def main():
    srv = await asyncio.start_server(echo, '127.0.0.1', 0); port = srv.sockets[0].getsockname()[1]
    res = await asyncio.gather(*(client('127.0.0.1', port, 10 + i) for i in range(5)))
    print('tcp', res); srv.close(); await srv.wait_closed()
    us = await asyncio.start_unix_server(echo, 'a.sock')
    r, w = await asyncio.open_unix_connection('a.sock'); w.write(b'unix\n'); print('unix', await r.readline()); w.close(); await w.wait_closed()
    us.close(); await us.wait_closed()
    p = await asyncio.create_subprocess_exec('sh', '-c', 'read x; echo "got $x"; echo err >&2; exit 3', stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE)
    out, err = await p.communicate(b'hello\n'); print('sub', out, err, p.returncode)
    p = await asyncio.create_subprocess_shell('seq 1 5000', stdout=asyncio.subprocess.PIPE)
    n = 0
    async for line in p.stdout: n += 1
    print('lines', n, await p.wait())
    p = await asyncio.create_subprocess_exec('sleep', '10')
    try: await asyncio.wait_for(p.wait(), 0.3)
    except asyncio.TimeoutError: print('timed out'); p.kill(); print('killed', await p.wait())
    ps = [await asyncio.create_subprocess_exec('sh', '-c', 'exit %d' % i) for i in range(4)]
    print('many', sorted(await asyncio.gather(*(q.wait() for q in ps))))
    p = await asyncio.create_subprocess_exec('sleep', '10'); await asyncio.sleep(0.1); p.send_signal(signal.SIGTERM); print('term', await p.wait())
    loop = asyncio.get_running_loop(); fut = loop.create_future()
    loop.add_signal_handler(signal.SIGUSR1, lambda: fut.set_result('usr1')); os.kill(os.getpid(), signal.SIGUSR1); print('signal', await fut)
    ev = asyncio.Event(); loop.call_later(0.05, ev.set); await ev.wait(); print('event')
    r = await loop.run_in_executor(None, sum, range(1000)); print('executor', r)
    q = asyncio.Queue()
    async def prod():
        for i in range(5): await q.put(i); await asyncio.sleep(0)
        await q.put(None)
    async def cons():
        s = 0
        while (v := await q.get()) is not None: s += v
        return s
    print('queue', (await asyncio.gather(prod(), cons()))[1])
asyncio.run(main()); print('done')
PY
python3 a.py; echo "rc=$?"
