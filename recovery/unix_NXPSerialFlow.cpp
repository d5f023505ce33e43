// XON/XOFF on the LPC ISP's serial port: termios settings are the port's,
// whichever descriptor sets them, so a second descriptor sets them and is
// closed again while the stream keeps its own. The stream restores the
// port's earlier settings when it closes.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "NXPSerial.h"
#include "app/Log.h"

bool NXPSerialClass::EnableFlowControl() {
    if (!stream || portName.empty()) return false;
    const int fd = ::open(portName.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    termios t{};
    bool ok = tcgetattr(fd, &t) == 0;
    if (ok) {
        t.c_iflag |= IXON;  // stop on XOFF, go on at XON (not at any byte)
        t.c_iflag &= ~tcflag_t(IXANY | IXOFF);
        t.c_cc[VSTART] = XON;
        t.c_cc[VSTOP] = XOFF;
        ok = tcsetattr(fd, TCSANOW, &t) == 0;
    }
    ::close(fd);
    Log::log(DEBUG_NXPSerial, "XON/XOFF flow control %s\n", ok ? "on" : "not available");
    return ok;
}
