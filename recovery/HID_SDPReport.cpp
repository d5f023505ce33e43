#include "HID_SDPReport.h"

namespace SDPHid {

size_t appendReport(SDPBuffer& reply, const uint8_t* report, size_t length) {
    if (!report || length == 0) return 0;
    size_t n = length;
    if (report[0] == kSecurityReportId && n > kSecurityReportBytes) n = kSecurityReportBytes;
    reply.insert(reply.end(), report, report + n);
    return n;
}

bool replyWord(const SDPBuffer& reply, size_t index, uint32_t& value) {
    if (reply.size() != kReplyBytes || index > 15) return false;
    const size_t at = index + kReplyWordOffset;
    value |= uint32_t(reply[at]) | uint32_t(reply[at + 1]) << 8 | uint32_t(reply[at + 2]) << 16 |
             uint32_t(reply[at + 3]) << 24;
    return true;
}

}  // namespace SDPHid
