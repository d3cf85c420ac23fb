#!/usr/bin/env bash
# Start-up time of the node: from exec to the first answer of GET /api/status for the window build run
# server-only (no display: the window module is never opened), for a server-only build, and for the window build
# with its window (on Xvfb; also until the window is mapped). nginx's start to its first answer is the reference.
# Medians of several runs in one go; prints figures and ratios, never fails on them.
set -euo pipefail
cd "$(dirname "$0")/.."
for p in xvfb xauth dbus x11-utils nginx-light; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="${missing:-} $p"
done
if [ -n "${missing:-}" ]; then apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing; fi
# WINDOW_BUILD and SERVER_BUILD name existing build folders (a window build and a server-only one) to measure
# instead of building the two Release folders.
window_build=${WINDOW_BUILD:-build-bench-startup}
server_build=${SERVER_BUILD:-build-bench}
[ -n "${WINDOW_BUILD:-}" ] || bash scripts/build.sh build-bench-startup -DTESSARY_TESTS=OFF -DTESSARY_GUI=ON -DCMAKE_BUILD_TYPE=Release
[ -n "${SERVER_BUILD:-}" ] || bash scripts/build.sh build-bench -DTESSARY_TESTS=OFF -DTESSARY_GUI=OFF -DCMAKE_BUILD_TYPE=Release

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/www"
# nginx's workers run as another user: the pages must be readable for them.
chmod 755 "$work" "$work/www"
echo '<!doctype html><html><body>bench</body></html>' > "$work/www/index.html"
echo '{}' > "$work/www/status.json"

export NODE_BIN="$PWD/$window_build/tessary" SERVER_BIN="$PWD/$server_build/tessary" WORK="$work" RUNS="${RUNS:-7}"
measure() {
  python3 - "$@" <<'PY'
import http.client, os, signal, socket, statistics, subprocess, sys, time

mode = sys.argv[1]
work, runs = os.environ["WORK"], int(os.environ["RUNS"])

def free_port():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p

def answers(port, path):
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=1)
        c.request("GET", path); ok = c.getresponse().status == 200; c.close(); return ok
    except OSError:
        return False

def mapped():
    # The toolkit's hidden leader window and the tray's also carry the name: look for the 1200 x 820 one.
    tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    for line in tree.splitlines():
        if '"Tessary": ("tessary" "Tessary")  1200x820' in line:
            r = subprocess.run(["xwininfo", "-id", line.split()[0]], capture_output=True, text=True)
            if "IsViewable" in r.stdout:
                return True
    return False

status_times, window_times = [], []
for run in range(runs):
    port = free_port()
    home = os.path.join(work, f"{mode}-{run}")
    os.makedirs(home)
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=home + "/.config", XDG_DATA_HOME=home + "/.local/share",
               TESSARY_BIND="127.0.0.1", TESSARY_PORT=str(port), TESSARY_WEBROOT=work + "/www",
               AUTH_SERVER_URL="http://127.0.0.1:9")
    if mode == "nginx":
        conf = os.path.join(home, "nginx.conf")
        open(conf, "w").write(f"daemon off; pid {home}/nginx.pid; error_log {home}/error.log;"
                              f"events {{}} http {{ access_log off; server {{ listen 127.0.0.1:{port};"
                              f"location / {{ root {work}/www; }} }} }}")
        cmd, path = ["nginx", "-c", conf], "/status.json"
    else:
        if mode in ("server-only", "server-build"):
            env["DISPLAY"] = ""; env["WAYLAND_DISPLAY"] = ""
        binary = os.environ["SERVER_BIN" if mode == "server-build" else "NODE_BIN"]
        cmd, path = [binary], "/api/status"
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while not answers(port, path):
        if proc.poll() is not None or time.perf_counter() - start > 60:
            proc.kill(); proc.wait()
            sys.exit(f"{mode}: no answer on {path} (exit status {proc.returncode})")
        time.sleep(0.002)
    status_times.append(time.perf_counter() - start)
    if mode == "window":
        while not mapped():
            if proc.poll() is not None or time.perf_counter() - start > 60:
                proc.kill(); proc.wait()
                sys.exit(f"{mode}: the window never appeared (exit status {proc.returncode})")
            time.sleep(0.005)
        window_times.append(time.perf_counter() - start)
    proc.send_signal(signal.SIGTERM); proc.wait()

ms = lambda xs: round(statistics.median(xs) * 1000, 1)
print(f"{mode}:status={ms(status_times)}" + (f":window={ms(window_times)}" if window_times else ""))
PY
}

nginx=$(measure nginx)
server=$(measure server-only)
build=$(measure server-build)
window=$(xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" dbus-run-session -- bash -c "$(declare -f measure); measure window" \
  2>"$work/window.log" | grep '^window:' || true)
if [ -z "$window" ]; then
  echo "with window: no figures; the last lines of its run:" >&2
  tail -n 5 "$work/window.log" >&2
fi

val() { echo "$1" | tr ':' '\n' | awk -F= -v k="$2" 'NF == 2 && $1 == k {print $2}'; }
ns=$(val "$nginx" status); ss=$(val "$server" status); bs=$(val "$build" status)
ws=$(val "$window" status); wm=$(val "$window" window)
libs() { ldd "$1" | wc -l; }
echo "median of $RUNS runs, exec to first 200:"
echo "  nginx (reference), /status.json:        ${ns} ms"
echo "  window build, server-only, /api/status: ${ss} ms  ($(libs "$NODE_BIN") shared objects linked)"
echo "  server-only build, /api/status:         ${bs} ms  ($(libs "$SERVER_BIN") shared objects linked)"
echo "  node with window, /api/status:          ${ws} ms"
echo "  node with window, window mapped:        ${wm} ms"
ratio() { if [ -n "$1" ] && [ -n "$2" ]; then python3 -c "print(round($1/$2, 2))"; else echo "n/a"; fi; }
echo "ratio window build server-only / nginx:          $(ratio "$ss" "$ns")"
echo "ratio window build server-only / server-only build: $(ratio "$ss" "$bs")"
echo "ratio with window / server-only (first answer): $(ratio "$ws" "$ss")"
