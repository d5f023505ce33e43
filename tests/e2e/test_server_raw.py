"""The network server of `lvctl serve` seen from outside: a client written on
libzmq alone (zmq_raw_client, a CURVE client with the user's keys) sends
frames to the frontend and checks what
comes back, the simulator's log shows what reached the device. Requests are
answered in order, each client gets only its own answers, a pooled UEI byte
write reaches the device back to back and is answered once, the route-forcing
packet and malformed frames go nowhere, a flood of malformed frames does not
hold up another client, and a device of model 0 is not announced by loopback
discovery. Everything runs inside a private network namespace."""

import os
import subprocess
import time
import unittest

import lvtest

SERIAL = "5E4E0001"        # model 13, served
SILENT_SERIAL = "5E4E0002"  # model 0, served but not announced
ADDRESS = 6
MODEL = 13

# Loopback discovery, run inside the namespace: for each slot whose port a
# server holds, ask it for its specifier. Prints "held K" per held slot and
# "reply K HEX" per answer.
PROBE = r"""
import socket, struct
G = "224.0.0.7"
def receiver(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("0.0.0.0", port))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                 socket.inet_aton(G) + socket.inet_aton("127.0.0.1"))
    return s
for k in range(50):
    try:
        receiver(9850 + k).close()
        continue
    except OSError:
        print("held", k, flush=True)
    r = receiver(9950 + k)
    r.settimeout(1.0)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 1)
    s.sendto(struct.pack("=I", 0xABCDDCBA), (G, 9850 + k))
    try:
        print("reply", k, r.recv(256).hex(), flush=True)
    except socket.timeout:
        pass
    r.close()
    s.close()
"""


def raw_client_bin():
    return os.path.join(lvtest.build_dir(), "tests", "zmq_raw_client")


def lvctl_bin():
    return os.path.join(lvtest.build_dir(), "lvctl", "lvctl")


def frame(*parts):
    """Hex text of a frame from ints and byte strings."""
    out = bytearray()
    for p in parts:
        out += bytes(p) if isinstance(p, (bytes, bytearray, list)) else bytes([p])
    return out.hex()


def echo(tag, *payload):
    """An echo request (class 0x17) to the module; the device sends it back."""
    data = bytes([0x17, tag]) + bytes(payload)
    return frame(ADDRESS, len(data), data)


class Run:
    """The parsed output of one raw client run."""

    def __init__(self, text):
        self.tx, self.rx, self.timeouts, self.floods = [], [], [], []
        for line in text.splitlines():
            f = line.split()
            if f[0] == "tx":
                self.tx.append((int(f[1]), float(f[2]), f[3] if len(f) > 3 else ""))
            elif f[0] == "rx":
                self.rx.append((int(f[1]), float(f[2]), f[3] if len(f) > 3 else ""))
            elif f[0] == "timeout":
                self.timeouts.append(int(f[1]))
            elif f[0] == "flood":
                self.floods.append((float(f[2]), float(f[3]), int(f[4])))

    def frames(self, client):
        return [hex_ for c, _, hex_ in self.rx if c == client]


class ServedDevice(lvtest.ClassResources):
    """One simulator with a model-13 and a model-0 module, each served by its
    own `lvctl serve` process, for the whole class."""

    @classmethod
    def setUpClass(cls):
        if not lvtest.PrivateNetwork.available():
            raise unittest.SkipTest("needs root for a private network namespace")
        super().setUpClass()

    @classmethod
    def _setup(cls):
        cls.net = lvtest.PrivateNetwork().__enter__()
        cls.released_at_end(lambda: cls.net.__exit__(None, None, None))
        cls.prefix = cls.net.host_prefix
        dirs = lvtest.temp_dir()
        cls.dir = dirs.__enter__()
        cls.released_at_end(lambda: dirs.__exit__(None, None, None))
        cls.sim = lvtest.start_simulator(
            ["--module", "serial=%s,model=%d,address=%d" % (SERIAL, MODEL, ADDRESS),
             "--module", "serial=%s,model=0,address=%d" % (SILENT_SERIAL, ADDRESS)],
            log_path=os.path.join(cls.dir, "sim.log"), max_seconds=120, prefix=cls.prefix)
        cls.released_at_end(cls.sim.stop)
        cls.server = cls._serve(SERIAL)
        cls.silent = cls._serve(SILENT_SERIAL)
        cls.port = cls.server.info["port"]

    @classmethod
    def _serve(cls, serial):
        """`lvctl -d SERIAL -a ... serve` for the class; its stderr goes to a file."""
        import json
        argv = cls.prefix + [lvctl_bin(), "-d", serial,
                             "-a", "127.0.0.1:%d" % cls.sim.module(serial)["port"],
                             "serve", "--seconds", "100"]
        with open(os.path.join(cls.dir, "serve-%s.err" % serial), "wb") as err:
            proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=err)
        handle = lvtest._StandInProcess(proc, None, None)
        cls.released_at_end(handle.stop)
        line = lvtest._read_ready_line(proc, 20)
        if not line.startswith(b"READY {"):
            raise RuntimeError("serve did not become ready: %r" % line)
        handle.info = json.loads(line[len(b"READY "):])
        return handle


    def setUp(self):
        self.assertIsNone(self.server.proc.poll(), "the serving process ended")

    def raw(self, commands, clients=1, timeout=30, port=None):
        argv = self.prefix + [raw_client_bin(), "--port", str(port or self.port),
                              "--clients", str(clients), "--max-seconds", str(timeout - 5)]
        argv += lvtest.curve_client_args()
        p = subprocess.run(argv, input="\n".join(commands).encode(), stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=timeout)
        self.assertEqual(p.returncode, 0, p.stderr.decode() + p.stdout.decode())
        return Run(p.stdout.decode())

    def device_requests(self, since):
        """Data of the request packets the served module received after log line `since`."""
        return [e["data"] for e in self.sim.log()[since:]
                if e.get("event") == "rx" and e.get("serial") == SERIAL
                and e.get("kind") not in ("heartbeat_answer", "sync")]

    def assert_still_serving(self):
        run = self.raw(["send 0 " + echo(0x7E, 1, 2, 3), "recv 0 1 1000"])
        self.assertEqual(run.frames(0), [echo(0x7E, 1, 2, 3)])

    def test_requests_are_answered(self):
        model_get = frame(ADDRESS, 3, 0x03, 0x48, 0x20)
        run = self.raw(["send 0 ad00", "recv 0 1 1000",
                        "send 0 " + model_get, "recv 0 1 1000",
                        "send 0 " + echo(0x01, *range(26)), "recv 0 1 1000",
                        "recv 0 0 300"])
        got = [bytes.fromhex(h) for h in run.frames(0)]
        self.assertEqual(len(got), 3, run.rx)
        self.assertEqual(got[0], bytes([ADDRESS, 0]))  # the address query: no data, from 6
        self.assertEqual((got[1][0], got[1][1], got[1][2], got[1][5]), (ADDRESS, 4, 0x03, MODEL))
        self.assertEqual(got[2].hex(), echo(0x01, *range(26)))  # a full 28-byte packet

    def test_two_clients_each_get_their_own_answers_in_order(self):
        # Both clients' requests are in flight at once, interleaved.
        commands = []
        for i in range(25):
            commands += ["send 0 " + echo(0xA0, i), "send 1 " + echo(0xB0, i, i)]
        commands += ["send 1 ad00", "recv 0 25 5000", "recv 1 26 5000", "recv 0 0 200",
                     "recv 1 0 200"]
        run = self.raw(commands, clients=2)
        self.assertEqual(run.frames(0), [echo(0xA0, i) for i in range(25)])
        self.assertEqual(run.frames(1), [echo(0xB0, i, i) for i in range(25)] + ["0600"])

    def test_pooled_byte_write_reaches_the_device_whole_and_is_answered_once(self):
        # 36 bytes of the power behaviour config (system option 31, a set)
        # as two chunks; another client's request is sent between them.
        run_bytes = bytes(range(0x40, 0x40 + 36))
        first = frame(ADDRESS, 28, [0x03, 0x9F, 0x20], run_bytes[:24], 0x80)
        second = frame(ADDRESS, 16, [0x03, 0x9F, 0x20], run_bytes[24:], 0x01)
        since = len(self.sim.log())
        run = self.raw(["send 0 " + first, "send 1 " + echo(0xC1), "send 0 " + second,
                        "recv 1 1 2000", "recv 0 1 2000", "recv 0 0 500"], clients=2)
        self.assertEqual(run.frames(1), [echo(0xC1)])
        answers = [bytes.fromhex(h) for h in run.frames(0)]
        self.assertEqual(len(answers), 1, run.rx)
        self.assertEqual(answers[0][2:4], bytes([0x03, 0xDF]))  # a set answered with 0xC0 | 31
        self.assertFalse(answers[0][4] & 0x80, "error reply")
        # The two chunks arrived back to back.
        requests = self.device_requests(since)
        chunks = [i for i, d in enumerate(requests) if d.startswith("03 9F")]
        self.assertEqual(len(chunks), 2, requests)
        self.assertEqual(chunks[1], chunks[0] + 1, requests)
        # The device kept the whole run: its get answers it in two chunks.
        run = self.raw(["send 0 " + frame(ADDRESS, 3, 0x03, 0x5F, 0x20), "recv 0 2 2000",
                        "recv 0 0 300"])
        got = [bytes.fromhex(h) for h in run.frames(0)]
        self.assertEqual([len(g) for g in got], [30, 18], run.rx)
        self.assertEqual([g[-1] for g in got], [0x80, 0x01])
        self.assertEqual(got[0][5:-1] + got[1][5:-1], run_bytes)

    def test_route_forcing_packet_is_neither_forwarded_nor_answered(self):
        since = len(self.sim.log())
        run = self.raw(["send 0 af0107", "recv 0 0 500",
                        "send 0 " + echo(0x5A), "recv 0 1 1000", "recv 0 0 200"])
        self.assertEqual(run.frames(0), [echo(0x5A)])
        log = self.sim.log()[since:]
        self.assertTrue(any(e.get("event") == "rx" and e.get("data", "").startswith("17 5A")
                            for e in log))  # the log covers the run
        self.assertEqual([e for e in log if e.get("kind") == "route" and e["data"] == "07"], [])

    def test_malformed_frames_are_dropped(self):
        bad = [
            "",                                    # empty
            "06",                                  # no length byte
            frame(ADDRESS, 29, [0x17, 0xEE] + [0] * 27),  # 31 bytes, length above 28
            frame(ADDRESS, 0x40, 0x17, 0xEE),      # length above 28
            frame(ADDRESS, 5, 0x17, 0xEE, 1),      # promises 5 data bytes, holds 3
            frame(ADDRESS, 3, 0x17),               # promises 3, holds 1
        ]
        since = len(self.sim.log())
        commands = []
        for b in bad:
            commands += ["send 0 " + b, "recv 0 0 150"]
        commands += ["send 0 " + echo(0xEF), "recv 0 1 1000", "recv 0 0 200"]
        run = self.raw(commands)
        self.assertEqual(run.frames(0), [echo(0xEF)])
        requests = self.device_requests(since)
        self.assertIn("17 EF", requests)
        self.assertEqual([d for d in requests if not d.startswith("17 EF")], [])

    def test_flood_of_malformed_frames_does_not_hold_up_another_client(self):
        since = len(self.sim.log())
        flood = subprocess.Popen(
            self.prefix + [raw_client_bin(), "--port", str(self.port), "--flood", "100000000",
                           "--flood-seconds", "2", "--max-seconds", "10"]
            + lvtest.curve_client_args(),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            self.assertTrue(flood.stdout.readline().startswith(b"ready"))
            time.sleep(0.2)  # the flood is under way
            commands = []
            for i in range(15):
                commands += ["send 0 " + echo(0xD0, i), "recv 0 1 1000"]
            run = self.raw(commands)
            out, err = flood.communicate(timeout=15)
        finally:
            if flood.poll() is None:
                flood.kill()
                flood.communicate()
        flooded = Run(out.decode())
        self.assertEqual(len(flooded.floods), 1, err)
        t0, t1, sent = flooded.floods[0]
        self.assertGreater(sent, 1000)
        # The requests began while the flood lasted, and each was answered in time.
        self.assertLess(t0, run.tx[0][1])
        self.assertGreaterEqual(len([t for _, t, _ in run.rx if t < t1]), 5, (t0, t1, run.rx))
        self.assertEqual(run.timeouts, [])
        self.assertEqual(run.frames(0), [echo(0xD0, i) for i in range(15)])
        sent_at = {h: t for _, t, h in run.tx}
        for _, t, h in run.rx:
            self.assertLess(t - sent_at[h], 1.0)
        # Nothing of the flood (module address 2) reached the device.
        self.assertEqual([e for e in self.sim.log()[since:] if e.get("event") == "rx"
                          and e.get("address") == 2], [])
        self.assert_still_serving()

    def test_device_of_model_0_is_not_announced(self):
        p = subprocess.run(self.prefix + ["python3", "-c", PROBE], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=120)
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        lines = [l.split() for l in p.stdout.decode().splitlines()]
        held = [l for l in lines if l[0] == "held"]
        replies = [bytes.fromhex(l[2]) for l in lines if l[0] == "reply"]
        # Both servers hold a discovery slot; only the model-13 one answers.
        self.assertEqual(len(held), 2, lines)
        self.assertEqual(len(replies), 1, lines)
        spec = replies[0]
        self.assertEqual(len(spec), 128)
        words = [int.from_bytes(spec[i:i + 4], "little") for i in range(0, 32, 4)]
        self.assertEqual(words[0], 6)  # served TCP/IP device
        self.assertEqual(words[1], int(SERIAL, 16))
        self.assertEqual((words[2], words[5]), (ADDRESS, MODEL))
        self.assertEqual(spec[24:28], bytes([127, 0, 0, 1]))
        self.assertEqual(words[7], self.port)
        self.assertEqual(spec[32:], bytes(96))


if __name__ == "__main__":
    unittest.main()
