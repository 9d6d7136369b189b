// vorndexd's --allow values and the client addresses it writes in its log.
// The input is the text of one --allow value (cut at its first NUL).
//
// Checked on every input that parses: the bits are a prefix length of the
// 128-bit form (96 and more for an IPv4 network); host bits past them are
// zero; the network matches its own address; the address written as text
// parses back to the same address, and a network of that text's whole
// address matches nothing else than that address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "server/allow.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.c_str();
  AllowNetwork network;
  if (!AllowParse(text.c_str(), &network)) return 0;
  if (network.bits < 0 || network.bits > 128) std::abort();
  bool ipv4 = text.find(':') == std::string::npos;
  if (ipv4 && network.bits < 96) std::abort();
  for (int32_t i = 0; i < 16; ++i) {
    int32_t kept = network.bits - 8 * i;
    uint8_t mask = kept >= 8 ? 0xFF : kept <= 0 ? 0 : static_cast<uint8_t>(0xFF << (8 - kept));
    if ((network.address[i] & ~mask) != 0) std::abort();
  }
  if (!AllowMatches(network, network.address)) std::abort();
  std::string written = AllowAddressText(network.address);
  AllowNetwork again;
  if (!AllowParse(written.c_str(), &again) || again.bits != 128 ||
      std::memcmp(again.address, network.address, sizeof again.address) != 0)
    std::abort();
  uint8_t other[16];
  std::memcpy(other, network.address, sizeof other);
  other[15] ^= 1;
  if (AllowMatches(again, other)) std::abort();
  return 0;
}
