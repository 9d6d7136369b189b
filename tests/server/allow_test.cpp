// The networks of vorndexd's --allow: what parses, what matches, and how a
// client's address is written in the log.
#include <gtest/gtest.h>

#include <string>

#include "server/allow.h"

namespace {

// The address of `text`, which must parse as a whole address.
void AddressOf(const char* text, uint8_t out[16]) {
  AllowNetwork network{};
  ASSERT_TRUE(AllowParse(text, &network)) << text;
  ASSERT_EQ(128, network.bits) << text;  // a whole address, IPv4 ones on the 128-bit form too
  for (int i = 0; i < 16; ++i) out[i] = network.address[i];
}

TEST(AllowTest, ParsesAddressesAndNetworksAndRefusesAnythingElse) {
  for (const char* good : {"127.0.0.1", "0.0.0.0/0", "10.0.0.0/8", "192.168.1.7/24", "255.255.255.255/32", "::1",
                           "::", "::/0", "2001:db8::/32", "fe80::1:2:3:4/64", "1:2:3:4:5:6:7:8",
                           "::ffff:127.0.0.1", "::ffff:10.0.0.0/104", "1::", "1:2:3:4:5:6:7::", "ABCD:ef01::9/128"}) {
    AllowNetwork network{};
    EXPECT_TRUE(AllowParse(good, &network)) << good;
  }
  for (const char* bad : {"", "/8", "127.0.0.1/", "127.0.0.1/33", "127.0.0.1/-1", "127.0.0.1/+8", "127.0.0.1/08",
                          "127.0.0", "127.0.0.1.2", "256.0.0.1", "127.00.0.1", "127.0.0.01", " 127.0.0.1",
                          "127.0.0.1 ", "127.0.0.1/8/8", "localhost", "::1/129", ":::", "1::2::3", ":1::",
                          "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7", "12345::", "::1%lo", "::g", "1:", "[::1]",
                          "::ffff:1.2.3", "1:2:3:4:5:6:7:1.2.3.4", "0x7f.0.0.1"}) {
    AllowNetwork network{};
    EXPECT_FALSE(AllowParse(bad, &network)) << bad;
  }
}

TEST(AllowTest, ANetworkMatchesTheClientsItCovers) {
  struct Row {
    const char* network;
    const char* client;
    bool matches;
  } rows[] = {
      {"127.0.0.2", "127.0.0.2", true},
      {"127.0.0.2", "127.0.0.3", false},
      {"127.0.0.0/8", "127.255.1.2", true},
      {"127.0.0.0/8", "128.0.0.1", false},
      {"192.168.1.77/24", "192.168.1.200", true},  // host bits of the network are dropped
      {"192.168.1.77/24", "192.168.2.1", false},
      {"10.1.2.3/31", "10.1.2.2", true},
      {"10.1.2.3/31", "10.1.2.4", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "::1", false},                     // every IPv4 client, no IPv6 one
      {"127.0.0.1", "::ffff:127.0.0.1", true},         // an IPv4 client of an IPv6 listener
      {"::ffff:127.0.0.0/104", "127.0.0.9", true},
      {"::1", "::1", true},
      {"::1", "127.0.0.1", false},
      {"::1", "::2", false},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"fe80::/10", "febf::1", true},
      {"fe80::/10", "fec0::1", false},
      {"::/0", "127.0.0.1", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.network) + " " + row.client);
    AllowNetwork network{};
    ASSERT_TRUE(AllowParse(row.network, &network));
    uint8_t client[16];
    AddressOf(row.client, client);
    EXPECT_EQ(row.matches, AllowMatches(network, client));
  }
}

TEST(AllowTest, AddressesAreWrittenInTheirShortestForm) {
  struct Row {
    const char* address;
    const char* text;
  } rows[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"::ffff:10.0.0.1", "10.0.0.1"},
      {"::1", "::1"},
      {"::", "::"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},   // the longer run of zeros
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"}, // the first of equal runs
      {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},        // one zero group stays
      {"fe80::", "fe80::"},
  };
  for (const Row& row : rows) {
    uint8_t address[16];
    AddressOf(row.address, address);
    EXPECT_EQ(row.text, AllowAddressText(address)) << row.address;
  }
}

}  // namespace
