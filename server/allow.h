// Client addresses and the networks of --allow: parsed from text, matched
// and written back, the same on every host. An address is held as 16 bytes
// in network order, an IPv4 one as the IPv4-mapped IPv6 address
// ::ffff:a.b.c.d, so that one network of either kind matches a client of
// either kind that it covers (an IPv4 network matches an IPv4 client that
// reached an IPv6 listener).
#pragma once
#include <cstdint>
#include <string>

struct AllowNetwork {
  uint8_t address[16];   // host bits past `bits` are zero
  int32_t bits;          // prefix length on the 128-bit form (an IPv4 /24 is 120)
};

// Reads an IPv4 address (four decimal parts of 0 to 255, without leading
// zeros) or an IPv6 address (hex groups, one "::", an IPv4 tail), either
// with an optional /BITS (0 to 32, 0 to 128). Host bits past the prefix are
// cleared. False for anything else (blanks, signs, zone ids, an empty
// prefix).
bool AllowParse(const char* text, AllowNetwork* network);

// True when `address` lies in `network`.
bool AllowMatches(const AllowNetwork& network, const uint8_t address[16]);

// An address as text: an IPv4-mapped one dotted ("127.0.0.1"), any other in
// the shortest IPv6 form ("::1", "2001:db8::7").
std::string AllowAddressText(const uint8_t address[16]);
