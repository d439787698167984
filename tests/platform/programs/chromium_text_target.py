#!/usr/bin/python3
# A Chromium window with one textarea that receives typed text, for the
# typing benchmark (protocol: see TypingTarget::start_program). The page
# sends the insertions, in order, to a loopback HTTP server of this script,
# which appends them to the file.
# Usage: chromium_text_target.py READY_FILE TYPED_FILE
import ctypes
import http.server
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

PAGE = b"""<!doctype html><meta charset="utf-8"><title>typing</title>
<textarea id="t" autofocus style="width:95vw;height:90vh"></textarea>
<script>
const t = document.getElementById("t");
// Insertions wait while one request is on its way and then go together.
let sent = 0, waiting = "", busy = false;
const flush = () => {
  if (busy || !waiting) return;
  busy = true;
  const body = waiting;
  waiting = "";
  fetch("/typed", {method: "POST", body}).then(() => { busy = false; flush(); });
};
// Typing only ever inserts; the area is emptied now and then, since a long
// text makes every insertion slower.
t.addEventListener("input", () => {
  if (t.value.length > sent) waiting += t.value.slice(sent);
  sent = t.value.length;
  if (sent > 200) { t.value = ""; sent = 0; }
  flush();
});
window.addEventListener("load", () => { t.focus(); fetch("/ready", {method: "POST"}); });
</script>"""


def main():
    if len(sys.argv) != 3:
        print(f"usage: {sys.argv[0]} READY_FILE TYPED_FILE", file=sys.stderr)
        return 2
    ready, typed_path = sys.argv[1], sys.argv[2]
    typed = open(typed_path, "ab", buffering=0)
    browser = None

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.end_headers()
            self.wfile.write(PAGE)

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
            if self.path == "/typed":
                typed.write(body)
            elif self.path == "/ready":
                threading.Thread(target=report_ready, daemon=True).start()
            self.send_response(204)
            self.end_headers()

    # The browser's own window, once it has one (the process that handles its
    # X events is the browser process started here).
    def report_ready():
        found = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--pid", str(browser.pid)],
                               capture_output=True, text=True, timeout=20)
        window = found.stdout.split()[0]
        tmp = ready + ".tmp"
        with open(tmp, "w") as f:
            f.write(f"{window} {os.getpid()}")
        os.rename(tmp, ready)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    profile = tempfile.mkdtemp(prefix="chromium-target-")
    libc = ctypes.CDLL("libc.so.6", use_errno=True)
    browser = subprocess.Popen(
        ["/usr/lib/chromium/chromium", "--no-sandbox", "--ozone-platform=x11", "--no-first-run",
         "--no-default-browser-check", "--disable-gpu", "--password-store=basic", "--noerrdialogs",
         "--disable-extensions", "--disable-component-update", "--disable-background-networking",
         f"--user-data-dir={profile}", "--window-size=700,300",
         f"--app=http://127.0.0.1:{server.server_address[1]}/"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True,
        preexec_fn=lambda: libc.prctl(1, signal.SIGKILL))  # PR_SET_PDEATHSIG: ends with this script

    # Asked to stop: the browser goes with its helper processes (its own
    # process group), and the wait below returns.
    stopping = False

    def stop(*_):
        nonlocal stopping
        stopping = True
        os.killpg(browser.pid, signal.SIGKILL)

    signal.signal(signal.SIGTERM, stop)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    browser.wait()
    # Its helpers may still write there for a moment after they were killed.
    for _ in range(100):
        shutil.rmtree(profile, ignore_errors=True)
        if not os.path.exists(profile):
            break
        time.sleep(0.05)
    return 0 if stopping else 1


if __name__ == "__main__":
    sys.exit(main())
