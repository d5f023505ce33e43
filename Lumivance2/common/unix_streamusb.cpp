// The USB stream and the libusb half of the device records: the
// process-wide context, device matching, claiming, bulk transfers.
#include <libusb-1.0/libusb.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "aStream.h"
#include "lvusb_driver.h"

namespace {

// Guards sContext, the shared context that Lumivance_libusb_context creates on first use and
// Lumivance_libusb_exit ends; device opens below use contexts of their own, not this one.
std::mutex sContextLock;
libusb_context* sContext = nullptr;

// The read and write paths reach libusb only through the lvusb_io table in the device record, and
// these two functions are what that table holds for libusb mode.
int sBulk(libusb_device_handle* handle, uint8_t endpoint, uint8_t* data, int length,
          int* transferred, unsigned int timeoutMS) {
    return libusb_bulk_transfer(handle, endpoint, data, length, transferred, timeoutMS);
}

int sClearHalt(libusb_device_handle* handle, uint8_t endpoint) {
    return libusb_clear_halt(handle, endpoint);
}

// Installed into device->io only after a successful open and claim; the read and write paths
// answer aErrIO while io is null.
const lvusb_io kLibusbIo = {sBulk, sClearHalt};

// Closes the record's handle and ends the context it was found in.
void sCloseHandle(lvusb* device) {
    libusb_close(device->handle);
    device->handle = nullptr;
    // The handle is closed before its context is ended, since it was opened within that context.
    if (device->context) libusb_exit(device->context);
    device->context = nullptr;
}

// Finds the link interface of configuration 0 and its endpoints. When
// several interface settings match, the last one wins; within it a later
// endpoint of one direction replaces an earlier one.
aErr sFindEndpoints(libusb_device* dev, lvusb* device) {
    libusb_config_descriptor* config = nullptr;
    // Index 0 is the first configuration descriptor in the list, not a bConfigurationValue; on
    // failure nothing in the record has been touched.
    if (libusb_get_config_descriptor(dev, 0, &config) != 0 || !config) return aErrConfiguration;
    bool found = false;
    for (int i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface& itf = config->interface[i];
        for (int a = 0; a < itf.num_altsetting; ++a) {
            const libusb_interface_descriptor& alt = itf.altsetting[a];
            if (alt.bInterfaceClass != LUMIVANCE_USB_CLASS ||
                alt.bInterfaceSubClass != LUMIVANCE_USB_SUBCLASS ||
                alt.bInterfaceProtocol != LUMIVANCE_USB_PROTOCOL) {
                continue;
            }
            found = true;
            device->interfaceNumber = alt.bInterfaceNumber;
            // Cleared for each matching setting, so a later matching setting that has no bulk or
            // interrupt endpoints leaves both at 0 and the search fails.
            device->inEndpoint = device->outEndpoint = 0;
            for (int e = 0; e < alt.bNumEndpoints; ++e) {
                const libusb_endpoint_descriptor& ep = alt.endpoint[e];
                // Transfer type 2 (bulk) and 3 (interrupt) have bit 1 set; 0 (control) and 1
                // (isochronous) do not.
                if ((ep.bmAttributes & 0x02) == 0) continue;  // bulk or interrupt only
                // Bit 7 of the endpoint address is the direction: set means IN, device to host.
                if (ep.bEndpointAddress & 0x80) {
                    device->inEndpoint = ep.bEndpointAddress;
                    device->inMaxPacket = ep.wMaxPacketSize;
                } else {
                    device->outEndpoint = ep.bEndpointAddress;
                    device->outMaxPacket = ep.wMaxPacketSize;
                }
            }
        }
    }
    libusb_free_config_descriptor(config);
    // A matching setting with only an IN endpoint, for example, leaves outEndpoint at 0 and gives
    // aErrConfiguration.
    if (!found || device->inEndpoint == 0 || device->outEndpoint == 0) return aErrConfiguration;
    return aErrNone;
}

// A busy interface and a device that vanished are both reported as aErrBusy; denied access is
// aErrPermission, any other code aErrUnknown.
aErr sClaimError(int rc) {
    switch (rc) {
        case LIBUSB_ERROR_BUSY:
        case LIBUSB_ERROR_NO_DEVICE:
            return aErrBusy;
        case LIBUSB_ERROR_ACCESS:
            return aErrPermission;
        default:
            return aErrUnknown;
    }
}

// ---- The stream ------------------------------------------------------------

constexpr uint16_t kUsbStreamCheck = 0xDEAD;

// The reference handed to aStream_Create; sValid accepts a pointer only while checkWord holds
// kUsbStreamCheck, and delete clears it first.
struct UsbStream {
    uint16_t checkWord = kUsbStreamCheck;
    uint32_t serialNumber = 0;
    lvusb* device = nullptr;
};

UsbStream* sValid(void* reference) {
    UsbStream* u = static_cast<UsbStream*>(reference);
    return (u && u->checkWord == kUsbStreamCheck) ? u : nullptr;
}

// The stream callbacks only check the reference and hand the call to the lvusb record, which holds
// the device state.
aErr sUsbGet(uint8_t* out, void* reference) {
    UsbStream* u = sValid(reference);
    if (!u) return aErrParam;
    return lvusb_get_from_device(u->device, out);
}

aErr sUsbWrite(const uint8_t* data, size_t length, void* reference) {
    UsbStream* u = sValid(reference);
    if (!u) return aErrParam;
    return lvusb_write_to_device(u->device, data, length);
}

// A single byte goes out as a one-byte write.
aErr sUsbPut(const uint8_t* byte, void* reference) {
    return sUsbWrite(byte, 1, reference);
}

aErr sUsbDelete(void* reference) {
    UsbStream* u = sValid(reference);
    if (!u) return aErrParam;
    // The record and the reference are released even when the close
    // complains, so that nothing outlives the stream; the code is returned.
    aErr err = lvusb_close_lumivance_device(u->device);
    lvusb_destroy(&u->device);
    u->checkWord = 0;
    delete u;
    return err;
}

}  // namespace

// Concurrent callers share one context. A failed libusb_init leaves sContext null, so the next
// call tries again and the caller gets null meanwhile.
libusb_context* Lumivance_libusb_context(void) {
    std::lock_guard<std::mutex> guard(sContextLock);
    if (!sContext && libusb_init(&sContext) != 0) sContext = nullptr;
    return sContext;
}

// Repeated calls return the same context without a second libusb_init.
libusb_context* Lumivance_libusb_init(void) {
    return Lumivance_libusb_context();
}

// A later Lumivance_libusb_context call creates a fresh context; devices opened through
// lvusb_open_lumivance_USBlib_device hold their own contexts and are not affected.
void Lumivance_libusb_exit(void) {
    std::lock_guard<std::mutex> guard(sContextLock);
    if (!sContext) return;
    libusb_exit(sContext);
    sContext = nullptr;
}

// Walks the bus for a family device whose serial string equals serialText exactly, then finds its
// endpoints and claims the interface; the state moves to OPENED and then to READY or CLOSED.
aErr lvusb_open_lumivance_USBlib_device(lvusb* device, const char* serialText) {
    if (!device || !serialText) return aErrParam;
    if (device->mode != LVUSB_MODE_LIBUSB) return aErrMode;
    if (device->state == 0) return aErrResource;
    // A context of its own for each open: its device list is read from the
    // bus now (a device that re-enumerated after a restart is found at once,
    // hotplug events or not), and it lives exactly as long as the handle.
    libusb_context* ctx = nullptr;
    if (libusb_init(&ctx) != 0 || !ctx) return aErrNotFound;

    libusb_device** list = nullptr;
    // A negative count skips the loop, so the result stays aErrNotFound and the null list is not
    // freed.
    ssize_t count = libusb_get_device_list(ctx, &list);
    aErr result = aErrNotFound;
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device* dev = list[i];
        libusb_device_descriptor desc;
        if (libusb_get_device_descriptor(dev, &desc) != 0) continue;
        if (!lvusb_is_family_device(desc.idVendor, desc.idProduct)) continue;
        libusb_device_handle* handle = nullptr;
        if (libusb_open(dev, &handle) != 0 || !handle) continue;
        // One byte is held back from the read, so the text always ends in a terminator; a device
        // with no serial string index gives n = -1 and is skipped.
        unsigned char text[256] = {};
        int n = desc.iSerialNumber ? libusb_get_string_descriptor_ascii(handle, desc.iSerialNumber,
                                                                        text, sizeof(text) - 1)
                                   : -1;
        // aStream_CreateUSB passes eight uppercase hex digits, so a device reporting "00001A2B"
        // matches serial 0x1A2B but one reporting "00001a2b" does not.
        if (n < 0 || strcmp(reinterpret_cast<char*>(text), serialText) != 0) {
            libusb_close(handle);
            continue;
        }

        // The first matching device ends the walk, whatever happens next.
        device->handle = handle;
        device->context = ctx;
        // A serial longer than the record's field is cut to fit.
        snprintf(device->serial, sizeof(device->serial), "%s", serialText);
        device->state = LVUSB_STATE_OPENED;
        result = sFindEndpoints(dev, device);
        if (result == aErrNone) {
            int rc = libusb_claim_interface(handle, device->interfaceNumber);
            result = rc == 0 ? aErrNone : sClaimError(rc);
        }
        if (result == aErrNone) {
            device->state = LVUSB_STATE_READY;
            device->errorCount = 0;
            device->inStalls = 0;
            device->io = &kLibusbIo;
        } else {
            // The record gives up the handle and the context here, so the context is ended after
            // the walk.
            device->state = LVUSB_STATE_CLOSED;
            libusb_close(handle);
            device->handle = nullptr;
            device->context = nullptr;
        }
        break;
    }
    if (list) libusb_free_device_list(list, 1);
    // ctx is kept only when a successful open stored it in the record; with no match or a failed
    // claim it is ended here.
    if (device->context != ctx) libusb_exit(ctx);  // not kept by an open device
    return result;
}

// State decides first: CLOSED gives aErrConnection, CREATED or OPENED aErrNotReady, any other
// state but READY, or a missing io table, aErrIO.
aErr lvusb_usblib_write(lvusb* device, const uint8_t* data, size_t length) {
    if (device->mode != LVUSB_MODE_LIBUSB) return aErrMode;
    uint8_t state = device->state;
    aErr result = aErrNone;
    if (state == LVUSB_STATE_CLOSED) {
        result = aErrConnection;
    } else if (state == LVUSB_STATE_CREATED || state == LVUSB_STATE_OPENED) {
        result = aErrNotReady;
    } else if (state != LVUSB_STATE_READY || !device->io) {
        result = aErrIO;
    } else {
        // 64 is used when the descriptor reported a maximum packet size of 0.
        size_t maxPacket = device->outMaxPacket ? device->outMaxPacket : 64;
        size_t sent = 0;
        int failures = 0;
        // Failures are never reset, so at most LVUSB_WRITE_ATTEMPTS failed transfers are allowed
        // over the whole write, whatever progress is made between them.
        while (sent < length && failures < LVUSB_WRITE_ATTEMPTS && result == aErrNone) {
            size_t chunk = length - sent < maxPacket ? length - sent : maxPacket;
            // No transfer is exactly 512 bytes: with a 512-byte maximum, 1000 bytes go out as 511
            // and then 489.
            if (chunk == 512) chunk = 511;
            int transferred = 0;
            int rc = device->io->bulk(device->handle, device->outEndpoint,
                                      const_cast<uint8_t*>(data + sent), static_cast<int>(chunk),
                                      &transferred, LVUSB_WRITE_TIMEOUT_MS);
            // Bytes that went out count even when the transfer reports an error, so the next chunk
            // starts after them.
            if (transferred > 0) sent += static_cast<size_t>(transferred);
            if (rc != 0 || transferred <= 0) {
                failures++;
                // A stall is cleared and the chunk retried; a halt that cannot be cleared ends the
                // write with aErrIO.
                if (rc == LIBUSB_ERROR_PIPE &&
                    device->io->clearHalt(device->handle, device->outEndpoint) != 0) {
                    result = aErrIO;
                }
            }
        }
        // Attempts used up with bytes still unsent gives aErrWrite.
        if (result == aErrNone && sent < length) result = aErrWrite;
    }
    // Every outcome, state errors included, passes through the tolerance handler; the last
    // argument is false here and true in the read path.
    return lvusb_handle_error_tolerance(device, result, false);
}

aErr lvusb_usblib_get(lvusb* device, uint8_t* byte) {
    if (device->mode != LVUSB_MODE_LIBUSB) return aErrMode;
    // Bytes already buffered are handed out before the state is looked at.
    if (device->rxPos < device->rxCount) {
        *byte = device->rx[device->rxPos++];
        return aErrNone;
    }
    uint8_t state = device->state;
    aErr result = aErrNone;
    if (state == LVUSB_STATE_CLOSED) {
        result = aErrConnection;
    } else if (state == LVUSB_STATE_CREATED || state == LVUSB_STATE_OPENED) {
        result = aErrNotReady;
    } else if (state != LVUSB_STATE_READY || !device->io) {
        result = aErrIO;
    } else {
        int transferred = 0;
        // One transfer of lvusb_read_size bytes fills rx; a timeout that still moved bytes
        // delivers them like a success.
        int rc = device->io->bulk(device->handle, device->inEndpoint, device->rx,
                                  static_cast<int>(lvusb_read_size(device)), &transferred,
                                  LVUSB_READ_TIMEOUT_MS);
        if (rc == LIBUSB_ERROR_PIPE) {
            // A halt that cannot be cleared, or that is back at once however
            // often it is cleared, ends the device: every later read and
            // write fails, so the link turns to its I/O error status instead
            // of staying "running" and silent.
            if (device->io->clearHalt(device->handle, device->inEndpoint) != 0 ||
                ++device->inStalls >= LVUSB_STALLS_FAILED) {
                // As after the last tolerated error: nothing is absorbed any more.
                device->errorCount = LVUSB_TOLERATED_IO_ERRORS + 1;
                device->state = LVUSB_STATE_FAILED;
                return aErrIO;
            }
            // A cleared stall reads as "not ready", so the caller just tries again.
            return aErrNotReady;
        }
        // Any outcome other than a stall resets the count, so only consecutive stalls reach
        // LVUSB_STALLS_FAILED.
        device->inStalls = 0;
        // A timeout with nothing transferred is aErrNotReady; any other error is aErrIO.
        if (rc != 0 && rc != LIBUSB_ERROR_TIMEOUT) {
            result = aErrIO;
        } else if (transferred <= 0) {
            result = aErrNotReady;
        } else {
            device->rxCount = static_cast<size_t>(transferred);
            device->rxPos = 1;
            *byte = device->rx[0];
        }
    }
    return lvusb_handle_error_tolerance(device, result, true);
}

aErr lvusb_usblib_close(lvusb* device) {
    if (device->mode != LVUSB_MODE_LIBUSB) return aErrMode;
    // A record without a handle, such as one closed already, gives aErrMode.
    if (!device->handle) return aErrMode;
    if (device->interfaceNumber >= 0)
        libusb_release_interface(device->handle, device->interfaceNumber);
    sCloseHandle(device);
    device->state = LVUSB_STATE_CLOSED;
    // Cleared so the record shows no interface or endpoints until the next open.
    device->interfaceNumber = -1;
    device->inEndpoint = device->outEndpoint = 0;
    return aErrNone;
}

aErr aStream_CreateUSB(uint32_t serialNumber, aStream** stream) {
    if (!stream) return aErrParam;
    *stream = nullptr;
    // Serial 0 is refused before any device record is made.
    if (serialNumber == 0) return aErrParam;

    bool kernel = lvusb_is_kernel_driver_installed(serialNumber);
    // The argument is 0 when a kernel driver is reported installed for this serial, 1 otherwise.
    lvusb* device = lvusb_create_usb(kernel ? 0 : 1);
    if (!device) return aErrResource;
    char text[9];
    // Eight uppercase hex digits plus a terminator fill the nine bytes; 0x1A2B becomes "00001A2B".
    snprintf(text, sizeof(text), "%08X", serialNumber);
    aErr err = lvusb_open_lumivance_device(device, text);
    if (err != aErrNone) {
        // Until the stream record exists, the device record is destroyed directly on any failure.
        lvusb_destroy(&device);
        return err;
    }
    UsbStream* u = new (std::nothrow) UsbStream;
    if (!u) {
        lvusb_destroy(&device);
        return aErrMemory;
    }
    u->serialNumber = serialNumber;
    u->device = device;
    aStream* s = aStream_Create(sUsbGet, sUsbPut, sUsbWrite, sUsbDelete, u);
    if (!s) {
        // sUsbDelete closes and destroys the opened device as well as the stream record.
        sUsbDelete(u);
        return aErrMemory;
    }
    *stream = s;
    return aErrNone;
}
