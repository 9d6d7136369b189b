#include "platform/console.h"

#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

// The character set of the locale that the environment names, without
// touching the process's own locale (which the library's character
// classification relies on). Empty when that locale cannot be had.
std::string EnvironmentCodeset() {
  locale_t locale = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
  if (locale == static_cast<locale_t>(nullptr)) return "";
  const char* codeset = nl_langinfo_l(CODESET, locale);
  std::string name = codeset != nullptr ? codeset : "";
  freelocale(locale);
  return name;
}

bool IsUtf8(const std::string& codeset) {
  std::string upper;
  for (char c : codeset)
    if (c != '-' && c != '_') upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return upper == "UTF8";
}

// Windows-1252 0x80 to 0x9F as Unicode; 0 where the code page has no
// character (the byte is kept).
constexpr char16_t kHighControls[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

std::string Utf8Of(const char* text, size_t length) {
  std::string out;
  out.reserve(length + length / 4);
  for (size_t i = 0; i < length; ++i) {
    unsigned char byte = static_cast<unsigned char>(text[i]);
    char32_t code = byte;
    if (byte >= 0x80 && byte <= 0x9F) code = kHighControls[byte - 0x80];
    if (byte < 0x80 || code == 0) {
      out += static_cast<char>(byte);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  return out;
}

// Through iconv into `codeset`; false when iconv does not know the pair.
bool ConvertedTo(const std::string& codeset, const char* text, size_t length, std::string* out) {
  iconv_t converter = iconv_open(codeset.c_str(), "WINDOWS-1252");
  if (converter == reinterpret_cast<iconv_t>(-1)) return false;
  char* in = const_cast<char*>(text);
  size_t left = length;
  char buffer[256];
  while (left > 0) {
    char* to = buffer;
    size_t room = sizeof buffer;
    size_t done = iconv(converter, &in, &left, &to, &room);
    out->append(buffer, static_cast<size_t>(to - buffer));
    if (done == static_cast<size_t>(-1) && errno != E2BIG) {
      // A byte without a counterpart stays as it is.
      out += *in++;
      --left;
      iconv(converter, nullptr, nullptr, nullptr, nullptr);
    }
  }
  iconv_close(converter);
  return true;
}

}  // namespace

void PlatformConsoleWrite(FILE* stream, const char* text, size_t length) {
  if (stream == nullptr || text == nullptr || length == 0) return;
  bool plain = true;
  for (size_t i = 0; i < length && plain; ++i) plain = static_cast<unsigned char>(text[i]) < 0x80;
  std::string codeset = plain ? std::string() : EnvironmentCodeset();
  std::string converted;
  if (IsUtf8(codeset)) {
    converted = Utf8Of(text, length);
  } else if (codeset.empty() || codeset == "ANSI_X3.4-1968" || !ConvertedTo(codeset, text, length, &converted)) {
    std::fwrite(text, 1, length, stream);
    return;
  }
  std::fwrite(converted.data(), 1, converted.size(), stream);
}
