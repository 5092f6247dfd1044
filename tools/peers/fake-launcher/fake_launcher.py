#!/usr/bin/env python3
"""A stand-in for VaxoLauncher's side of the desktop shell's session, for tests (standard library
only). It builds a test bundle whose Contents/MacOS/VaxoLauncher is a link to the interpreter
running this script (so the shell's parent runs "the launcher beside the shell"), puts the child
program beside it, serves a session socket in a 0700 folder (0600 socket), writes shell.json and
starts the child with the launcher's allow-listed environment plus the session pair and an app
token, standard input a pipe. Every request frame is logged as one JSON line; replies come from a
script, in order, then {"status":"ok"}.

  fake_launcher.py --bundle DIR --child PROGRAM [--child-name NAME] [--log FILE] [--replies FILE]
                   [--folder-mode 0750] [--socket-mode 0660] [--socket PATH] [--pid-file FILE]
                   [--out FILE] [--config-json JSON] [--app-token TOKEN] [--no-session]
                   [--frames FILE] [--events FILE] [--subscriptions FILE] [--frameworks DIR]
                   [--started FILE] [--pass NAME]... -- CHILD-ARGUMENTS...

A CHILD-ARGUMENTS item "@CONFIG" is replaced by the path of the written shell.json. Replies file:
one JSON value per line, {"json": VALUE} (sent as a frame) or {"length": N, "body": TEXT} (the
length prefix as given, then the body as it is); a line with "operation" answers only a
request of that operation (the first such line in order), one without answers any.
--frameworks DIR becomes the bundle's Contents/Frameworks (the shell's web extension).
--frames FILE logs every request frame as it came, one line each: its length (decimal), a
blank, its bytes. --subscriptions FILE logs one line per subscribe_events connection: the
monotonic time in milliseconds. --events FILE scripts those connections, one JSON line each, in
order: {"reply": VALUE, "events": [STEP...], "close": true|false}; a step is {"json": VALUE}
(a frame), {"length": N, "body": TEXT}, or {"wait": PATH} (until the file exists). Without
"close" the connection stays open until the launcher ends. Once the lines are used up a
subscription gets {"status":"ready"} and stays open. --socket hands the child another socket path
(served by someone else) instead of ours; --no-session hands it no session pair at all (the
socket is served all the same). --app-token gives the child that token instead of a random one.
--pass NAME hands the child that variable of ours too, as the launcher does with the desktop
session's (DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR, WAYLAND_DISPLAY). --started FILE gets the monotonic time in nanoseconds (CLOCK_MONOTONIC) just before the child is
started, for timing its start-up. SIGTERM and SIGINT are passed on to the child; the
launcher exits with the child's status once the child has ended.
"""
import argparse
import json
import os
import secrets
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

ALLOWED = ("DISPLAY", "XAUTHORITY", "LANG", "PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS")


def place_child(program, target):
    try:
        os.link(program, target)
    except OSError:
        shutil.copy2(program, target)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bundle", required=True)
    parser.add_argument("--child", required=True)
    parser.add_argument("--child-name", default="kesu-desktop-shell")
    parser.add_argument("--log")
    parser.add_argument("--replies")
    parser.add_argument("--folder-mode", default="0700")
    parser.add_argument("--socket-mode", default="0600")
    parser.add_argument("--socket")
    parser.add_argument("--pid-file")
    parser.add_argument("--out")
    parser.add_argument("--config-json",
                        default='{"endpoint":"https://h.example/","device_id":"dev-1"}')
    parser.add_argument("--frameworks")
    parser.add_argument("--frames")
    parser.add_argument("--events")
    parser.add_argument("--subscriptions")
    parser.add_argument("--app-token")
    parser.add_argument("--no-session", action="store_true")
    parser.add_argument("--started")
    parser.add_argument("--pass", dest="passed", action="append", default=[])
    parser.add_argument("arguments", nargs="*")
    args = parser.parse_args()

    macos = os.path.join(args.bundle, "Contents", "MacOS")
    os.makedirs(macos, exist_ok=True)
    launcher = os.path.join(macos, "VaxoLauncher")
    if os.path.lexists(launcher):
        os.unlink(launcher)
    os.symlink(os.path.realpath(sys.executable), launcher)
    child = os.path.join(macos, args.child_name)
    if os.path.lexists(child):
        os.unlink(child)
    place_child(args.child, child)
    if args.frameworks:
        # The shell's web views load their extension from the bundle's Frameworks.
        frameworks = os.path.join(args.bundle, "Contents", "Frameworks")
        if os.path.lexists(frameworks):
            os.unlink(frameworks)
        os.symlink(os.path.realpath(args.frameworks), frameworks)

    data = os.path.join(args.bundle, "data")
    os.makedirs(data, exist_ok=True)
    config = os.path.join(data, "shell.json")
    with open(config, "w") as f:
        f.write(args.config_json)

    replies = []
    if args.replies:
        with open(args.replies) as f:
            replies = [json.loads(line) for line in f if line.strip()]
    log = open(args.log, "a") if args.log else None
    frames = open(args.frames, "ab") if args.frames else None
    subscriptions = open(args.subscriptions, "a") if args.subscriptions else None
    events = []
    if args.events:
        with open(args.events) as f:
            events = [json.loads(line) for line in f if line.strip()]
    held = []
    lock = threading.Lock()

    folder = os.path.join(args.bundle, "run")
    os.makedirs(folder, exist_ok=True)
    os.chmod(folder, int(args.folder_mode, 8))
    path = os.path.join(folder, "VaxoSession-test.sock")
    if os.path.lexists(path):
        os.unlink(path)
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    os.chmod(path, int(args.socket_mode, 8))
    server.listen(8)

    def read_exact(conn, n):
        data = b""
        while len(data) < n:
            piece = conn.recv(n - len(data))
            if not piece:
                return None
            data += piece
        return data

    def send(conn, reply):
        if "json" in reply:
            out = json.dumps(reply["json"], separators=(",", ":"), ensure_ascii=False).encode()
            conn.sendall(struct.pack("<I", len(out)) + out)
        elif "wait" in reply:
            while not os.path.exists(reply["wait"]):
                time.sleep(0.02)
        else:
            conn.sendall(struct.pack("<I", reply["length"]) + reply.get("body", "").encode())

    def subscribe(conn):
        with lock:
            script = events.pop(0) if events else {"reply": {"status": "ready"}}
            if subscriptions:
                subscriptions.write("%d\n" % (time.monotonic_ns() // 1000000))
                subscriptions.flush()
        try:
            send(conn, {"json": script["reply"]})
            for step in script.get("events", []):
                send(conn, step)
        except OSError:
            return
        if not script.get("close"):
            held.append(conn)
            return True

    def answer(conn):
        header = read_exact(conn, 4)
        if header is None:
            return
        body = read_exact(conn, struct.unpack("<I", header)[0]) or b""
        try:
            request = json.loads(body)
        except ValueError:
            request = body.decode("utf-8", "replace")
        operation = request.get("operation") if isinstance(request, dict) else None
        with lock:
            if frames:
                frames.write(b"%d " % len(body) + body + b"\n")
                frames.flush()
            if log:
                log.write(json.dumps({"request": request}, sort_keys=True) + "\n")
                log.flush()
            if operation == "subscribe_events" and args.events is not None:
                reply = None
            else:
                at = next((i for i, r in enumerate(replies)
                           if r.get("operation") in (None, operation)), None)
                reply = replies.pop(at) if at is not None else {"json": {"status": "ok"}}
        if reply is None:
            return subscribe(conn)
        send(conn, reply)

    def serve_one(conn):
        keep = False
        try:
            keep = answer(conn)
        except OSError:
            pass
        if not keep:
            conn.close()

    def serve():
        while True:
            try:
                conn, _ = server.accept()
            except OSError:
                return
            threading.Thread(target=serve_one, args=(conn,), daemon=True).start()

    threading.Thread(target=serve, daemon=True).start()

    nonce = secrets.token_urlsafe(32)
    environment = {k: os.environ[k] for k in ALLOWED + tuple(args.passed) if k in os.environ}
    environment.update({"HOME": os.environ.get("HOME", "/nonexistent"),
                        "KESU_APP_TOKEN": args.app_token or "app-token-" + secrets.token_hex(8)})
    if not args.no_session:
        environment.update({"KESU_SESSION_SOCK": args.socket or path, "KESU_SESSION_NONCE": nonce})
    with open(os.path.join(args.bundle, "secrets.json"), "w") as f:
        json.dump({"nonce": nonce, "app_token": environment["KESU_APP_TOKEN"]}, f)
    child_args = [config if a == "@CONFIG" else a for a in args.arguments]
    out = open(args.out, "w") if args.out else subprocess.DEVNULL
    if args.started:
        with open(args.started + ".new", "w") as f:
            f.write(str(time.monotonic_ns()))
        os.rename(args.started + ".new", args.started)
    process = subprocess.Popen([child] + child_args, env=environment, stdin=subprocess.PIPE,
                               stdout=out, stderr=out, close_fds=True)
    if args.pid_file:
        with open(args.pid_file + ".new", "w") as f:
            f.write(str(process.pid))
        os.rename(args.pid_file + ".new", args.pid_file)

    def forward(signum, _frame):
        process.send_signal(signum)

    signal.signal(signal.SIGTERM, forward)
    signal.signal(signal.SIGINT, forward)
    code = process.wait()
    server.close()
    sys.exit(code if code >= 0 else 128 - code)


if __name__ == "__main__":
    main()
