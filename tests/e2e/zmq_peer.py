"""An independent network peer of a served device, written with pyzmq from the
frame layout alone (byte 0 module address, byte 1 data length, then the data).
Run inside the test's namespace; prints one JSON object on stdout.

  zmq_peer.py ask PORT HEX [--count N] [--wait MS] KEYS
      sends the frame N times, one after the other, each waiting up to MS ms
      for an answer: {"answers": [hex or null, ...], "seconds": [round trip or null, ...]}
  zmq_peer.py multipart PORT FRAMES SECONDS KEYS
      sends FRAMES one-byte frames, all marked "more" (the message never ends),
      then holds the connection for SECONDS: {"sent": FRAMES}
  zmq_peer.py connections PORT COUNT SECONDS
      opens COUNT TCP connections that send a CURVE greeting and nothing more,
      and for SECONDS opens a new one for each that the server closes:
      {"opened": n, "closed_by_server": m}

KEYS: --plain (no CURVE), --stranger (a fresh pair of nobody's),
--cert FILE (the pair in a CZMQ secret certificate) with --server-cert FILE
(the server key expected; default: the same file's public key).
--host ADDRESS: the server's address (default 127.0.0.1). Every wait is
bounded."""

import json
import resource
import select
import socket
import sys
import time

import zmq
import zmq.auth


def curve_options(args):
    """(public, secret, server) keys for the options in args, or None for --plain."""
    if "--plain" in args:
        return None
    if "--stranger" in args:
        public, secret = zmq.curve_keypair()
    else:
        public, secret = zmq.auth.load_certificate(args[args.index("--cert") + 1])
    server_file = args[args.index("--server-cert") + 1] if "--server-cert" in args else None
    if server_file:
        server, _ = zmq.auth.load_certificate(server_file)
    elif "--cert" in args:
        server = public
    else:
        server = zmq.curve_keypair()[0]
    return public, secret, server


def dealer(context, port, keys, args):
    s = context.socket(zmq.DEALER)
    s.linger = 0
    if keys:
        s.curve_publickey, s.curve_secretkey, s.curve_serverkey = keys
    host = args[args.index("--host") + 1] if "--host" in args else "127.0.0.1"
    s.connect("tcp://%s:%d" % (host, port))
    return s


def option(args, name, default):
    return int(args[args.index(name) + 1]) if name in args else default


def ask(port, frame, args):
    count, wait = option(args, "--count", 1), option(args, "--wait", 2000)
    context = zmq.Context()
    s = dealer(context, port, curve_options(args), args)
    answers, seconds = [], []
    for _ in range(count):
        start = time.monotonic()
        s.send(frame)
        if s.poll(wait):
            answers.append(s.recv().hex())
            seconds.append(time.monotonic() - start)
        else:
            answers.append(None)
            seconds.append(None)
    s.close()
    context.term()
    return {"answers": answers, "seconds": seconds}


def multipart(port, frames, hold, args):
    context = zmq.Context()
    s = dealer(context, port, curve_options(args), args)
    s.sndhwm = 0
    deadline = time.monotonic() + 60
    sent = 0
    while sent < frames and time.monotonic() < deadline:
        try:
            s.send(b"\x00", zmq.SNDMORE | zmq.NOBLOCK)
            sent += 1
        except zmq.Again:
            time.sleep(0.001)
    time.sleep(hold)
    s.close()
    context.term()
    return {"sent": sent}


# A ZMTP 3.0 greeting that asks for CURVE as a client; nothing follows it.
GREETING = (b"\xff" + bytes(8) + b"\x7f" + bytes([3, 0]) + b"CURVE".ljust(20, b"\x00") +
            b"\x00" + bytes(31))


def connections(port, count, hold):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, count + 256)), hard))

    def open_one():
        c = socket.create_connection(("127.0.0.1", port), timeout=2)
        c.setblocking(False)
        try:
            c.send(GREETING)
        except OSError:
            pass
        return c

    live = []
    opened = closed = 0
    for _ in range(count):
        try:
            live.append(open_one())
            opened += 1
        except OSError:
            pass
    deadline = time.monotonic() + hold
    while time.monotonic() < deadline and opened < count * 20:
        ready = select.poll()
        for c in live:
            ready.register(c, select.POLLIN | select.POLLHUP)
        gone = set()
        for fd, _ in ready.poll(100):
            for c in live:
                if c.fileno() == fd:
                    try:
                        if not c.recv(4096):
                            gone.add(c)
                    except OSError:
                        gone.add(c)
        for c in gone:
            live.remove(c)
            c.close()
            closed += 1
            try:
                live.append(open_one())
                opened += 1
            except OSError:
                pass
    for c in live:
        c.close()
    return {"opened": opened, "closed_by_server": closed}


def main(argv):
    mode, port = argv[1], int(argv[2])
    if mode == "ask":
        out = ask(port, bytes.fromhex(argv[3]), argv[4:])
    elif mode == "multipart":
        out = multipart(port, int(argv[3]), float(argv[4]), argv[5:])
    elif mode == "connections":
        out = connections(port, int(argv[3]), float(argv[4]))
    else:
        raise SystemExit("unknown mode " + mode)
    print(json.dumps(out), flush=True)


if __name__ == "__main__":
    main(sys.argv)
