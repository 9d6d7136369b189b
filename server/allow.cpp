/*
 * Parses IPv4 and IPv6 addresses, each with an optional prefix length, into a 16-byte form in
 * which IPv4 sits behind the ::ffff: prefix. Networks are matched by comparing prefix bits byte by
 * byte. Addresses are written back as dotted IPv4 or as compressed IPv6. AllowParse clears the
 * host bits, so AllowMatches can compare masked client bytes straight against the network's bytes.
 */
#include "server/allow.h"

#include <cstdio>
#include <cstring>

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// -1 for any non-hex character, which ParseIpv6 uses as the end of a group.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A decimal of at most `most`, without a leading zero (unless it is "0"),
// taken from `*text`, which moves past it.
bool Decimal(const char** text, int32_t most, int32_t* value) {
  const char* s = *text;
  if (!IsDigit(*s)) return false;
  // "0" passes, but "01" and "00" are refused.
  if (*s == '0' && IsDigit(s[1])) return false;
  int32_t parsed = 0;
  while (IsDigit(*s)) {
    parsed = parsed * 10 + (*s - '0');
    // Checked after each digit, so "256" fails at its third digit and the value never grows past
    // most*10+9.
    if (parsed > most) return false;
    ++s;
  }
  *text = s;
  *value = parsed;
  return true;
}

// Four dotted parts at `text`, ending at `end`, into `out`.
bool ParseIpv4(const char* text, const char* end, uint8_t out[4]) {
  for (int i = 0; i < 4; ++i) {
    int32_t part = 0;
    if (!Decimal(&text, 255, &part)) return false;
    out[i] = static_cast<uint8_t>(part);
    if (i < 3 && *text++ != '.') return false;
  }
  // A fifth part or stray text is refused: "1.2.3.4.5" stops at the fourth '.'.
  return text == end;
}

bool ParseIpv6(const char* text, const char* end, uint8_t out[16]) {
  uint16_t groups[8] = {};
  int32_t count = 0;
  int32_t gap = -1;  // where "::" stands, in groups
  const char* s = text;
  // A leading "::" puts the gap before group 0; a single leading ':' is refused.
  if (s + 1 < end && s[0] == ':' && s[1] == ':') {
    gap = 0;
    s += 2;
  } else if (s < end && s[0] == ':') {
    return false;
  }
  while (s < end) {
    if (count == 8) return false;
    // An IPv4 tail takes the last two groups.
    const char* digitsEnd = s;
    while (digitsEnd < end && HexValue(*digitsEnd) >= 0) ++digitsEnd;
    // Hex digits followed by '.' start a dotted tail; it needs two free groups and must run to
    // `end`.
    if (digitsEnd < end && *digitsEnd == '.') {
      uint8_t v4[4];
      if (count > 6 || !ParseIpv4(s, end, v4)) return false;
      groups[count++] = static_cast<uint16_t>(v4[0] << 8 | v4[1]);
      groups[count++] = static_cast<uint16_t>(v4[2] << 8 | v4[3]);
      s = end;
      break;
    }
    int32_t length = static_cast<int32_t>(digitsEnd - s);
    if (length < 1 || length > 4) return false;
    uint16_t group = 0;
    for (const char* d = s; d < digitsEnd; ++d) group = static_cast<uint16_t>(group << 4 | HexValue(*d));
    groups[count++] = group;
    s = digitsEnd;
    if (s == end) break;
    if (*s != ':') return false;
    ++s;
    // A second ':' marks the gap after the groups read so far; a second "::" is refused.
    if (s < end && *s == ':') {
      if (gap >= 0) return false;
      gap = count;
      ++s;
    } else if (s == end) {
      return false;  // a single ":" at the end
    }
  }
  // Without "::" exactly eight groups are needed; with it, at most seven, since it stands for at
  // least one zero group.
  if (gap < 0 ? count != 8 : count > 7) return false;
  uint16_t full[8] = {};
  // "2001:db8::7": groups {2001, db8, 7}, gap 2, tail 1, so full = 2001, db8, then five zeros,
  // then 7.
  int32_t tail = gap < 0 ? 0 : count - gap;
  for (int32_t i = 0; i < count - tail; ++i) full[i] = groups[i];
  for (int32_t i = 0; i < tail; ++i) full[8 - tail + i] = groups[gap + i];
  for (int32_t i = 0; i < 8; ++i) {
    out[2 * i] = static_cast<uint8_t>(full[i] >> 8);
    out[2 * i + 1] = static_cast<uint8_t>(full[i] & 0xFF);
  }
  return true;
}

bool IsMapped(const uint8_t address[16]) {
  static const uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::memcmp(address, kPrefix, sizeof kPrefix) == 0;
}

}  // namespace

bool AllowParse(const char* text, AllowNetwork* network) {
  if (text == nullptr) return false;
  const char* slash = std::strchr(text, '/');
  const char* end = slash != nullptr ? slash : text + std::strlen(text);
  AllowNetwork parsed{};
  bool ipv4 = std::memchr(text, ':', static_cast<size_t>(end - text)) == nullptr;
  if (ipv4) {
    parsed.address[10] = parsed.address[11] = 0xFF;
    if (!ParseIpv4(text, end, parsed.address + 12)) return false;
  } else if (!ParseIpv6(text, end, parsed.address)) {
    return false;
  }
  int32_t bits = ipv4 ? 32 : 128;
  if (slash != nullptr) {
    const char* s = slash + 1;
    // Decimal caps the prefix at 32 or 128 and writes it back into `bits`; text after the digits
    // is refused.
    if (!Decimal(&s, bits, &bits) || *s != '\0') return false;
  }
  // An IPv4 prefix counts the 96 mapped bits too: /8 becomes 104.
  parsed.bits = ipv4 ? bits + 96 : bits;
  // For an IPv4 /20 (116), byte 14 keeps 4 bits (mask 0xF0) and bytes 15 on become 0.
  for (int32_t i = 0; i < 16; ++i) {
    int32_t kept = parsed.bits - 8 * i;
    if (kept <= 0)
      parsed.address[i] = 0;
    else if (kept < 8)
      parsed.address[i] = static_cast<uint8_t>(parsed.address[i] & (0xFF << (8 - kept)));
  }
  *network = parsed;
  return true;
}

bool AllowMatches(const AllowNetwork& network, const uint8_t address[16]) {
  for (int32_t i = 0; i < 16; ++i) {
    int32_t kept = network.bits - 8 * i;
    // A /0 network answers true at byte 0, so it matches every address.
    if (kept <= 0) return true;
    uint8_t mask = kept >= 8 ? 0xFF : static_cast<uint8_t>(0xFF << (8 - kept));
    if ((address[i] & mask) != network.address[i]) return false;
  }
  return true;
}

std::string AllowAddressText(const uint8_t address[16]) {
  char text[64];
  if (IsMapped(address)) {
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", address[12], address[13], address[14], address[15]);
    return text;
  }
  uint16_t groups[8];
  for (int32_t i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(address[2 * i] << 8 | address[2 * i + 1]);
  // The longest run of two or more zero groups, the first of equals, is
  // written "::".
  int32_t bestStart = -1, bestLength = 1;
  for (int32_t i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int32_t j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // Strictly longer only, so the first of two equal runs wins.
    if (j - i > bestLength) {
      bestStart = i;
      bestLength = j - i;
    }
    i = j;
  }
  std::string out;
  for (int32_t i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      i += bestLength - 1;
      continue;
    }
    // After "::" no further ':' is added: 2001,db8,0,0,0,0,0,7 gives "2001:db8::7", and all zeros
    // give "::".
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(text, sizeof text, "%x", groups[i]);
    out += text;
  }
  return out;
}
