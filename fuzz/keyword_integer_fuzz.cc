// Feeds arbitrary texts to the integer converter and the keyword matcher.
// The first byte picks the base; the rest is the text. Every result must be
// one of the defined kinds with a consistent value and end position, and a
// keyword match must name a keyword that the text abbreviates.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <cstddef>
#include <string>

#include "keyword.h"
#include "xstrtol.h"

namespace {

constexpr const char *keywords[] = {"none", "off",      "simple", "never", "existing",
                                    "nil",  "numbered", "t",      nullptr};
constexpr int values[] = {0, 0, 1, 1, 2, 2, 3, 3};

// Bases the converter accepts: 0 and 2 to 36.
int base_of(uint8_t selector) {
  int base = selector % 36;
  return base == 1 ? 0 : base;
}

void check_conversion(const std::string &text, int base) {
  char *end = nullptr;
  uintmax_t value = 12345;
  conversion_result kind = xstrtoumax(text.c_str(), &end, base, &value, "");
  if (kind < conversion_ok || kind > conversion_invalid) {
    abort();
  }
  if (end < text.c_str() || end > text.c_str() + text.size()) {
    abort();
  }
  if (kind == conversion_ok && *end != '\0') {
    abort();
  }
  if (kind == conversion_overflow && value != UINTMAX_MAX) {
    abort();
  }
  if (kind == conversion_invalid && value != 12345) {
    abort();  // an invalid text leaves the result untouched
  }
}

void check_keyword(const std::string &text) {
  ptrdiff_t index = match_keyword(text.c_str(), keywords, values, sizeof values[0]);
  if (index < -2 || index >= static_cast<ptrdiff_t>(sizeof values / sizeof values[0])) {
    abort();
  }
  if (index >= 0 && strncmp(keywords[index], text.c_str(), text.size()) != 0) {
    abort();  // the match must start with the whole argument
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) {
    return 0;
  }
  std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
  text = text.c_str();  // up to the first null byte, as a command-line word
  int saved = errno;
  check_conversion(text, base_of(data[0]));
  check_keyword(text);
  errno = saved;
  return 0;
}
