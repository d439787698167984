#!/usr/bin/python3
# A Chromium window with one textarea (or, with --editable, a contenteditable
# element) that receives typed text, for the typing tests and benchmark
# (protocol: see TypingTarget::start_program). The page sends the
# insertions, in order, to a loopback HTTP server of this script, which
# appends them to the file; every keydown and keyup (its type, key, code and
# keyCode) goes, one JSON object a line, to TYPED_FILE.keys.
# Usage: chromium_text_target.py [--editable] READY_FILE TYPED_FILE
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

PAGE = """<!doctype html><meta charset="utf-8"><title>typing</title>
ELEMENT
<script>
const t = document.getElementById("t");
const text = () => t.tagName === "TEXTAREA" ? t.value : t.textContent;
// Requests wait while one is on its way and then go together, in order.
const queues = {typed: {waiting: "", busy: false}, keys: {waiting: "", busy: false}};
const flush = (name) => {
  const q = queues[name];
  if (q.busy || !q.waiting) return;
  q.busy = true;
  const body = q.waiting;
  q.waiting = "";
  fetch("/" + name, {method: "POST", body}).then(() => { q.busy = false; flush(name); });
};
const send = (name, data) => { queues[name].waiting += data; flush(name); };
// Typing only ever inserts; the element is emptied now and then, since a
// long text makes every insertion slower.
let sent = 0;
t.addEventListener("input", () => {
  const now = text();
  if (now.length > sent) send("typed", now.slice(sent));
  sent = now.length;
  if (sent > 200) {
    if (t.tagName === "TEXTAREA") t.value = ""; else t.textContent = "";
    sent = 0;
  }
});
for (const type of ["keydown", "keyup"]) {
  t.addEventListener(type, (e) => {
    send("keys", JSON.stringify({type, key: e.key, code: e.code, keyCode: e.keyCode}) + "\\n");
  });
}
window.addEventListener("load", () => { t.focus(); fetch("/ready", {method: "POST"}); });
</script>"""
TEXTAREA = '<textarea id="t" autofocus style="width:95vw;height:90vh"></textarea>'
# pre-wrap: spaces stay spaces (else the element keeps some as no-break spaces)
EDITABLE = '<div id="t" contenteditable autofocus style="width:95vw;height:90vh;white-space:pre-wrap"></div>'


def main():
    args = sys.argv[1:]
    editable = args[:1] == ["--editable"]
    if editable:
        args = args[1:]
    if len(args) != 2:
        print(f"usage: {sys.argv[0]} [--editable] READY_FILE TYPED_FILE", file=sys.stderr)
        return 2
    ready, typed_path = args
    typed = open(typed_path, "ab", buffering=0)
    keys = open(typed_path + ".keys", "ab", buffering=0)
    page = PAGE.replace("ELEMENT", EDITABLE if editable else TEXTAREA).encode("utf-8")
    browser = None

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.end_headers()
            self.wfile.write(page)

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
            if self.path == "/typed":
                typed.write(body)
            elif self.path == "/keys":
                keys.write(body)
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
