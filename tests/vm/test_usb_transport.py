"""The USB stream over a real USB stack, inside the test machine: replies
that end exactly on a packet boundary with no zero-length packet after them,
and an IN endpoint halted for good. The host side is the unit test program
test_common_unix_streamusb, pointed at the simulator's gadgets.

Run by tests/vm/vm.py (ctest: vm_test_usb_transport); skipped anywhere else."""

import os
import subprocess
import unittest

import lvtest
import usbguest

BOUNDARY = "0B0DA512"
STALL = "05A11ED0"


@unittest.skipUnless(usbguest.IN_VM, "runs inside the test machine (tests/vm/vm.py)")
class UsbTransport(unittest.TestCase):
    def setUp(self):
        self._dirs = lvtest.temp_dir()
        self.dir = self._dirs.__enter__()
        self.sim = None

    def tearDown(self):
        code = self.sim.stop() if self.sim else 0
        usbguest.wait_for([s for s in usbguest.gadgets()], present=False)
        self._dirs.__exit__(None, None, None)
        self.assertEqual(code, 0)

    def start(self, module):
        self.sim = lvtest.start_simulator(["--module", module],
                                          log_path=os.path.join(self.dir, "sim.log"),
                                          max_seconds=120, ready_timeout=30)
        usbguest.wait_for([m["usb_serial"] for m in self.sim.modules])

    def host(self, test, env):
        program = os.path.join(os.environ["BUILD_DIR"], "tests", "test_common_unix_streamusb")
        run = subprocess.run(["unshare", "-n", program, "--gtest_filter=UsbGadget." + test],
                             env=dict(os.environ, **env), stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, timeout=120, text=True)
        print("\n" + "\n".join(l for l in run.stdout.splitlines() if "delivered" in l or "link" in l))
        self.assertEqual(run.returncode, 0, run.stdout)
        self.assertIn("[  PASSED  ] 1 test", run.stdout)

    def test_reply_ending_on_a_packet_boundary_is_delivered_at_once(self):
        self.start("serial=%s,address=6,model=13,hb=0,ffs,ffs-write=4096" % BOUNDARY)
        self.host("DataEndingOnAPacketBoundaryIsDeliveredAtOnce", {"LVUSB_BOUNDARY_SERIAL": BOUNDARY})

    def test_in_endpoint_halted_for_good_ends_the_link(self):
        self.start("serial=%s,address=6,model=13,hb=0,ffs,ffs-stall=3000" % STALL)
        self.host("InEndpointHaltedForGoodEndsTheLink", {"LVUSB_STALL_SERIAL": STALL})
        faults = [e for e in self.sim.log() if e["event"] == "fault"]
        self.assertEqual([e.get("kind") for e in faults], ["stall"])


if __name__ == "__main__":
    unittest.main()
