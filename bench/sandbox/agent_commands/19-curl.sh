# curl and wget against python3 -m http.server
mkdir -p srv; echo served > srv/index.txt
cd srv; python3 -u -m http.server 0 --bind 127.0.0.1 > ../log 2>&1 & p=$!; cd ..
for i in $(seq 1 100); do port=$(sed -n 's/.*port \([0-9]*\).*/\1/p' log); [ -n "$port" ] && break; sleep 0.1; done
curl -s http://127.0.0.1:$port/index.txt; curl -s -o /dev/null -w '%{http_code}\n' http://127.0.0.1:$port/nosuch; curl -sI http://127.0.0.1:$port/index.txt | head -n 1
curl -s http://127.0.0.1:1/ ; echo "curl rc=$?"; wget -q -O - http://127.0.0.1:$port/index.txt; kill $p; wait $p; echo "server rc=$?"
