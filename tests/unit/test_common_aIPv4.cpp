// IPv4 addresses in network byte order to and from dotted text.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "Lumivance2/common/aIPv4.h"

TEST(IPv4, DottedTextBothWays) {
    // Both functions work in network byte order, hence htonl; 0x0A4D0002 gives 10, 77, 0, 2.
    EXPECT_EQ("127.0.0.1", aIPv4_ToText(htonl(INADDR_LOOPBACK)));
    EXPECT_EQ("10.77.0.2", aIPv4_ToText(htonl(0x0A4D0002)));
    EXPECT_EQ("0.0.0.0", aIPv4_ToText(0));
    EXPECT_EQ(htonl(0xE0000001), aIPv4_FromText("224.0.0.1"));
    EXPECT_EQ(htonl(INADDR_LOOPBACK), aIPv4_FromText(aIPv4_ToText(htonl(INADDR_LOOPBACK)).c_str()));
    // Every refused text gives 0, which is also the value of 0.0.0.0.
    for (const char* bad : {"", "localhost", "1.2.3", "1.2.3.256", "::1", " 1.2.3.4"})
        EXPECT_EQ(0u, aIPv4_FromText(bad)) << bad;
    EXPECT_EQ(0u, aIPv4_FromText(nullptr));
}
