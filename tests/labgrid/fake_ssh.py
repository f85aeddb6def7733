#!/usr/bin/python3
"""ssh as labgrid's control connection uses it, run on this machine: the "exporter" is here.

    fake_ssh.py [-x] [-o OPTION]... HOST [--] COMMAND...      runs COMMAND as a remote shell
                                                              reads it (its words joined)
    fake_ssh.py [-o OPTION]... -O forward -L LOCAL:REMOTE HOST  relays the Unix socket LOCAL
                                                              to REMOTE until the cancel
    fake_ssh.py [-o OPTION]... -O cancel -L LOCAL:REMOTE HOST   ends that relay

The relay runs detached, as the control master holds a forward, and keeps its process id
beside LOCAL for the cancel.
"""

import os
import signal
import socket
import subprocess
import sys
import threading
import time

FORWARD_SECONDS = 5.0


def pump(source, sink):
    try:
        while data := source.recv(65536):
            sink.sendall(data)
        sink.shutdown(socket.SHUT_WR)
    except OSError:
        source.close()
        sink.close()


def relay(local, remote):
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(local)
    server.listen(16)
    while True:
        client, _ = server.accept()
        upstream = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            upstream.connect(remote)
        except OSError:
            client.close()
            continue
        for a, b in ((client, upstream), (upstream, client)):
            threading.Thread(target=pump, args=(a, b), daemon=True).start()


def control(command, spec):
    local, remote = spec.split(":", 1)
    pid_file = local + ".relay-pid"
    if command == "forward":
        process = subprocess.Popen([sys.executable, __file__, "--relay", local, remote],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL,
                                   start_new_session=True)
        with open(pid_file, "w") as out:
            out.write(str(process.pid))
        deadline = time.monotonic() + FORWARD_SECONDS
        while not os.path.exists(local):
            if process.poll() is not None or time.monotonic() > deadline:
                print(f"forward {spec} failed", file=sys.stderr)
                return 255
            time.sleep(0.01)
        return 0
    if command == "cancel":
        with open(pid_file) as pid:
            os.kill(int(pid.read()), signal.SIGTERM)
        os.unlink(pid_file)
        return 0
    print(f"fake_ssh: no control command {command}", file=sys.stderr)
    return 255


def main(args):
    if args[:1] == ["--relay"]:
        relay(args[1], args[2])
        return 0
    ctl = spec = None
    while args and args[0].startswith("-"):
        flag = args.pop(0)
        if flag in ("-o", "-O", "-L"):
            value = args.pop(0)
            ctl = value if flag == "-O" else ctl
            spec = value if flag == "-L" else spec
    args.pop(0)  # the host
    if ctl is not None:
        return control(ctl, spec)
    if args[:1] == ["--"]:
        args.pop(0)
    os.execvp("sh", ["sh", "-c", " ".join(args)])
    return 255


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
