// Arbitrary bytes as a file name through the manifest's escaping: the
// escaped form must stay on one line of valid UTF-8 without control bytes
// and give the name back exactly; and arbitrary bytes as an escaped form
// must be read or refused without harm.
#include <locale.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "manifest.h"

namespace {

// Every byte of text is part of a valid UTF-8 character, and none is a
// control character.
bool valid_line_text(const std::string &text) {
  mbstate_t state{};
  const char *p = text.data();
  size_t left = text.size();
  while (left > 0) {
    wchar_t c;
    size_t n = mbrtowc(&c, p, left, &state);
    if (n == 0 || n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) {
      return false;
    }
    if (c < 0x20 || c == 0x7f) {
      return false;
    }
    p += n;
    left -= n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool utf8 = setlocale(LC_CTYPE, "C.UTF-8") != nullptr;
  std::string_view name(reinterpret_cast<const char *>(data), size);
  std::string escaped;
  append_escaped_name(&escaped, name);
  if (utf8 && !valid_line_text(escaped)) {
    abort();
  }
  std::string back;
  if (!unescape_name(escaped, &back) || back != name) {
    abort();
  }
  std::string read;
  if (unescape_name(name, &read) && read.size() > name.size()) {
    abort();
  }
  return 0;
}
