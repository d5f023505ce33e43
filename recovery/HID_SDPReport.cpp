/*
 * Shapes SDP traffic at the HID report level. Outgoing command and data reports are zero-padded to
 * their full lengths. Incoming security reports are cut to five bytes before being appended. Reply
 * words are read little-endian from a reply that must be exactly 70 bytes.
 */
#include "HID_SDPReport.h"

namespace SDPHid {

SDPBuffer fullReport(const SDPBuffer& packet) {
    SDPBuffer report = packet;
    if (report.empty()) return report;
    const size_t full = report[0] == kCommandReportId ? kCommandReportBytes
                        : report[0] == kDataReportId  ? kDataReportBytes
                                                      : report.size();
    if (report.size() < full) report.resize(full, 0);
    return report;
}

size_t appendReport(SDPBuffer& reply, const uint8_t* report, size_t length) {
    if (!report || length == 0) return 0;
    size_t n = length;
    if (report[0] == kSecurityReportId && n > kSecurityReportBytes) n = kSecurityReportBytes;
    reply.insert(reply.end(), report, report + n);
    return n;
}

bool replyWord(const SDPBuffer& reply, size_t index, uint32_t& value) {
    if (reply.size() != kReplyBytes || index > 15) return false;
    // index counts bytes from report 4's first data byte, so 15 reads reply bytes 21 to 24.
    const size_t at = index + kReplyWordOffset;
    // ORs into value without clearing it, so a caller gets the word alone only by starting from 0.
    value |= uint32_t(reply[at]) | uint32_t(reply[at + 1]) << 8 | uint32_t(reply[at + 2]) << 16 |
             uint32_t(reply[at + 3]) << 24;
    return true;
}

}  // namespace SDPHid
