// The update over a serial link, for the update benchmark: the Updater's own
// loader and firmware sequences (the code behind -U) run on a module reached
// over a serial terminal with the serial framing. The command line has no
// serial transport for -U, so this program stands in for it.
//
// Usage: bench_update_serial PTY BIRD SERIAL [packet]
// SERIAL (hex) is the module's serial number, also written into the image
// when the file carries serial offsets. "packet" turns UEI data off (-m 0).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/DeviceQueries.h"
#include "app/UpdaterDisplayInterface.h"
#include "app/UpdaterEntity.h"
#include "firmware/BirdFile.h"
#include "objects/Module.h"

namespace {

// Prints only errors, like the console with its standard output discarded.
class QuietDisplay : public UpdaterDisplayInterface {
  public:
    void display_progress(bool) override {}
    void update_progress(double, const char*) override {}
    void update_spinner(bool, const char*) override {}
    void info_message(const char*) override {}
    void error_message(const char* text) override { std::fprintf(stderr, "%s\n", text); }
};

// The serial rate the link is opened with. On a pseudo terminal the rate
// has no effect; the simulated module paces the line itself.
constexpr unsigned kLinkBaud = 115200;

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s PTY BIRD SERIAL [packet]\n", argv[0]);
        return 2;
    }
    const uint32_t serial = uint32_t(std::strtoul(argv[3], nullptr, 16));
    const bool useUEI = !(argc > 4 && std::strcmp(argv[4], "packet") == 0);
    BirdFile file(argv[2]);
    if (file.HasSerialOffsets() && !file.ReplaceSerialNumber(serial)) return 1;

    QuietDisplay display;
    Morvanex::Lumivance::Module target(0, uint8_t(0));
    if (_disableNet(target, display) != aErrNone) return 1;
    linkSpec spec{};
    spec.type = LINK_SERIAL;
    spec.serialNumber = serial;
    spec.t.serial.baudRate = kLinkBaud;
    std::snprintf(spec.t.serial.portName, sizeof spec.t.serial.portName, "%s", argv[1]);
    aErr err = target.connectFromSpec(spec);
    if (err != aErrNone) {
        std::fprintf(stderr, "cannot connect over %s (%d)\n", argv[1], int(err));
        return 1;
    }
    err = _transfer_loader(display, target, file);
    // A serial line stays up while the module restarts, so the wait after
    // REBOOT is the one pass it is through a router.
    if (err == aErrNone) err = _transfer_firmware(display, target, file, true, useUEI);
    target.disconnect();
    if (err != aErrNone) {
        std::fprintf(stderr, "transfer failed (%d)\n", int(err));
        return 1;
    }
    return 0;
}
