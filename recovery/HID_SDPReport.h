// Reply assembly of the SDP transport over USB HID, apart from hidapi so it
// can be checked without a device. The ROM answers with input report 3 (ID
// and the 4-byte security mode) and then input report 4 (ID and 64 bytes);
// back to back they make one 70-byte reply.
#pragma once

#include <cstddef>
#include <cstdint>

#include "SDPLoader.h"

namespace SDPHid {

constexpr uint8_t kSecurityReportId = 3;
constexpr size_t kSecurityReportBytes = 5;  // ID and the security mode
constexpr size_t kReplyBytes = 70;          // report 3 (5) + report 4 (65)
constexpr size_t kReplyWordOffset = 6;      // first data byte of report 4

constexpr uint8_t kCommandReportId = 1;
constexpr uint8_t kDataReportId = 2;
constexpr size_t kCommandReportBytes = 17;  // ID and the 16-byte command
constexpr size_t kDataReportBytes = 1025;   // ID and 1024 data bytes

// An output report at the full length its descriptor gives (report 1: 17
// bytes, report 2: 1025), zero-padded: a ROM may refuse a short one, and the
// WRITE_FILE count tells it where the data ends. Other reports as they are.
SDPBuffer fullReport(const SDPBuffer& packet);

// Appends one input report as it counts towards a reply (report 3 cut to 5
// bytes, others whole, report ID included); returns the bytes appended.
size_t appendReport(SDPBuffer& reply, const uint8_t* report, size_t length);

// The little-endian word at `index` of report 4's data OR-ed into `value`;
// false unless `reply` is a complete 70-byte reply and index <= 15.
bool replyWord(const SDPBuffer& reply, size_t index, uint32_t& value);

}  // namespace SDPHid
