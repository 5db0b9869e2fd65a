# subprocess.run with pipes, input, timeouts, shell, communicate, missing programs
cat > t.py <<'PY'
import os, sys, json, tempfile, subprocess, threading, signal, select, time
r = subprocess.run(['sh', '-c', 'echo out; echo err >&2; exit 3'], capture_output=True, text=True)
print('run', r.returncode, repr(r.stdout), repr(r.stderr))
r = subprocess.run(['tr', 'a-z', 'A-Z'], input='piped\n', stdout=subprocess.PIPE, text=True); print('input', r.stdout.strip())
try:
    subprocess.run(['sleep', '5'], timeout=0.5)
except subprocess.TimeoutExpired as e:
    print('timeout', e.timeout)
r = subprocess.run('echo a | wc -c', shell=True, stdout=subprocess.PIPE); print('shell', r.stdout.strip())
p = subprocess.Popen(['cat'], stdin=subprocess.PIPE, stdout=subprocess.PIPE); o, _ = p.communicate(b'x' * 100000); print('communicate', len(o), p.returncode)
try:
    subprocess.run(['nosuchprog'])
except FileNotFoundError as e:
    print('fnf', e.errno)
print('check_output', subprocess.check_output(['echo', 'hi']))
try:
    subprocess.check_call(['false'])
except subprocess.CalledProcessError as e:
    print('cpe', e.returncode)
PY
python3 t.py; echo "rc=$?"
