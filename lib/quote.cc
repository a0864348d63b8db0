#include "quote.h"

#include <ctype.h>
#include <errno.h>
#include <langinfo.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <wctype.h>

#include "ascii_case.h"
#include "checks.h"
#include "diagnostics.h"
#include "xalloc.h"

namespace {

// Writes the quoted form into a caller's buffer, counting every byte even
// when it no longer fits, and keeping the last byte for the terminator.
struct output {
  char *buffer;
  size_t size;
  size_t length = 0;

  void put(char c) {
    if (length + 1 < size) {
      buffer[length] = c;
    }
    length++;
  }
  void put(char const *bytes, size_t count) {
    for (size_t i = 0; i < count; i++) {
      put(bytes[i]);
    }
  }
  void put(char const *text) { put(text, strlen(text)); }
  void put_octal_escape(unsigned char byte) {
    put('\\');
    put(static_cast<char>('0' + (byte >> 6)));
    put(static_cast<char>('0' + ((byte >> 3) & 7)));
    put(static_cast<char>('0' + (byte & 7)));
  }
  void terminate() {
    if (size > 0) {
      buffer[length < size ? length : size - 1] = '\0';
    }
  }
};

// What one character of the text is, as far as quoting cares.
enum class char_kind {
  plain,          // letters, digits and % + , - . / : ] _
  shell_special,  // needs quoting in a shell; printed unchanged
  escape_letter,  // a control character written as backslash and a letter
  question_mark,
  backslash,
  apostrophe,
  printable,    // judged printable by the locale (one or more bytes)
  unprintable,  // control bytes, invalid or incomplete sequences
};

struct text_char {
  char_kind kind;
  size_t length;                 // bytes of the text that belong to it
  char letter;                   // for escape_letter
  bool double_quote_compatible;  // may stand unchanged inside double quotes
};

// The character starting at text[i], judged by the locale: in single-byte
// locales each byte is a character; otherwise characters are decoded until
// the decoding state is initial again.
text_char judge_printable(char const *text, size_t i, size_t length, bool multibyte) {
  if (!multibyte) {
    bool printable = isprint(static_cast<unsigned char>(text[i])) != 0;
    return {printable ? char_kind::printable : char_kind::unprintable, 1, 0, printable};
  }
  mbstate_t state;
  memset(&state, 0, sizeof state);
  size_t taken = 0;
  bool printable = true;
  do {
    wchar_t wide;
    size_t got = mbrtowc(&wide, text + i + taken, length - i - taken, &state);
    if (got == static_cast<size_t>(-2)) {
      // Incomplete at the end of the text: all remaining bytes.
      printable = false;
      taken = length - i;
      break;
    }
    if (got == static_cast<size_t>(-1) || got == 0) {
      // Invalid: only the bytes decoded so far, at least this one. (A null
      // wide character cannot come from bytes before the terminator.)
      printable = false;
      if (taken == 0) {
        taken = 1;
      }
      break;
    }
    if (!iswprint(static_cast<wint_t>(wide))) {
      printable = false;
    }
    taken += got;
  } while (!mbsinit(&state));
  // In encodings whose later bytes may be ASCII (backslash or grave accent
  // among them), a shell that reads the bytes in another locale would see
  // those inside double quotes; such characters keep the single-quote form.
  bool double_quote_compatible = printable;
  for (size_t k = 1; k < taken && double_quote_compatible; k++) {
    if (static_cast<unsigned char>(text[i + k]) < 0x80) {
      double_quote_compatible = false;
    }
  }
  return {printable ? char_kind::printable : char_kind::unprintable, taken, 0,
          double_quote_compatible};
}

// Classifies the character at text[i] of a text of the given length.
text_char classify(char const *text, size_t i, size_t length, bool multibyte) {
  unsigned char c = static_cast<unsigned char>(text[i]);
  switch (c) {
    case '\a':
      return {char_kind::escape_letter, 1, 'a', false};
    case '\b':
      return {char_kind::escape_letter, 1, 'b', false};
    case '\f':
      return {char_kind::escape_letter, 1, 'f', false};
    case '\n':
      return {char_kind::escape_letter, 1, 'n', false};
    case '\r':
      return {char_kind::escape_letter, 1, 'r', false};
    case '\t':
      return {char_kind::escape_letter, 1, 't', false};
    case '\v':
      return {char_kind::escape_letter, 1, 'v', false};
    case '%':
    case '+':
    case ',':
    case '-':
    case '.':
    case '/':
    case ':':
    case ']':
    case '_':
      return {char_kind::plain, 1, 0, true};
    case ' ':
      return {char_kind::shell_special, 1, 0, true};
    case '!':
    case '"':
    case '$':
    case '&':
    case '(':
    case ')':
    case '*':
    case ';':
    case '<':
    case '=':
    case '>':
    case '[':
    case '^':
    case '`':
    case '|':
      return {char_kind::shell_special, 1, 0, false};
    case '#':
    case '~':
      if (i == 0) {
        return {char_kind::shell_special, 1, 0, true};
      } else {
        // Printed as the locale judges it, but kept out of double quotes.
        text_char judged = judge_printable(text, i, length, multibyte);
        judged.double_quote_compatible = false;
        return judged;
      }
    case '{':
    case '}':
      if (length == 1) {
        return {char_kind::shell_special, 1, 0, true};
      }
      return judge_printable(text, i, length, multibyte);
    case '?':
      return {char_kind::question_mark, 1, 0, false};
    case '\\':
      return {char_kind::backslash, 1, 0, false};
    case '\'':
      return {char_kind::apostrophe, 1, 0, true};
    default:
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return {char_kind::plain, 1, 0, true};
      }
      return judge_printable(text, i, length, multibyte);
  }
}

// The catalogue keys of the locale's quotation marks.
// TRANSLATORS: the opening quotation mark that messages put before a name.
// Translate it to your language's mark: "»" in German, "«" and a no-break
// space (U+00A0) in French. Left untranslated, a UTF-8 locale gets "‘"; a
// translation to "'" itself asks for the apostrophe in every character set.
constexpr char left_mark_key[] = N_("`");
// TRANSLATORS: the closing quotation mark that messages put after a name, the
// partner of the opening mark "`": "«" in German, a no-break space and "»" in
// French. Left untranslated, a UTF-8 locale gets "’".
constexpr char right_mark_key[] = N_("'");

// The quotation mark for key: its translation when the catalogue has one
// (even one equal to the key, so that a catalogue can ask for plain
// apostrophes), else the mark of the locale's character set.
char const *locale_mark(char const *key, bool left) {
  char const *translation = _(key);
  if (translation != key) {
    return translation;
  }
  char const *codeset = nl_langinfo(CODESET);
  if (codeset == nullptr || *codeset == '\0') {
    codeset = "ASCII";
  }
  if (equal_ignoring_ascii_case(codeset, "UTF-8")) {
    return left ? "\xe2\x80\x98" : "\xe2\x80\x99";
  }
  if (equal_ignoring_ascii_case(codeset, "GB18030")) {
    return left ? "\xa1\xae" : "\xa1\xaf";
  }
  return "'";
}

void quote_locale_style(output &out, char const *text, size_t length, bool multibyte) {
  char const *left = locale_mark(left_mark_key, true);
  char const *right = locale_mark(right_mark_key, false);
  size_t right_length = strlen(right);
  out.put(left);
  for (size_t i = 0; i < length;) {
    // A closing mark inside the text gets a backslash so that the real end
    // stays recognisable.
    if (right_length > 0 && length - i >= right_length &&
        memcmp(text + i, right, right_length) == 0) {
      out.put('\\');
    }
    text_char c = classify(text, i, length, multibyte);
    switch (c.kind) {
      case char_kind::escape_letter:
        out.put('\\');
        out.put(c.letter);
        break;
      case char_kind::backslash:
        out.put("\\\\", 2);
        break;
      case char_kind::unprintable:
        for (size_t k = 0; k < c.length; k++) {
          out.put_octal_escape(static_cast<unsigned char>(text[i + k]));
        }
        break;
      default:
        out.put(text + i, c.length);
        break;
    }
    i += c.length;
  }
  out.put(right);
}

// Single quotes for a POSIX shell; characters that cannot be shown inside
// them go into $'...' sections. A text with an apostrophe whose characters
// all stand unchanged inside double quotes is double-quoted instead.
void quote_shell_escape_always_style(output &out, char const *text, size_t length, bool multibyte) {
  bool escape_open = false;
  bool has_apostrophe = false;
  bool double_quote_compatible = true;
  out.put('\'');
  for (size_t i = 0; i < length;) {
    text_char c = classify(text, i, length, multibyte);
    double_quote_compatible = double_quote_compatible && c.double_quote_compatible;
    switch (c.kind) {
      case char_kind::escape_letter:
      case char_kind::unprintable:
        if (!escape_open) {
          out.put("'$'", 3);
          escape_open = true;
        }
        if (c.kind == char_kind::escape_letter) {
          out.put('\\');
          out.put(c.letter);
        } else {
          for (size_t k = 0; k < c.length; k++) {
            out.put_octal_escape(static_cast<unsigned char>(text[i + k]));
          }
        }
        break;
      case char_kind::apostrophe:
        // The first apostrophe also ends an open $'...' section.
        out.put("'\\''", 4);
        escape_open = false;
        has_apostrophe = true;
        break;
      default:
        if (escape_open) {
          out.put("''", 2);
          escape_open = false;
        }
        out.put(text + i, c.length);
        break;
    }
    i += c.length;
  }
  out.put('\'');
  if (has_apostrophe && double_quote_compatible) {
    out.length = 0;
    out.put('"');
    out.put(text, length);
    out.put('"');
  }
}

// The slot table: slot 0 starts in a static area; further slots start empty.
struct quote_slot {
  size_t size;
  char *buffer;
};

char slot0_area[256];
quote_slot slot0 = {sizeof slot0_area, slot0_area};
quote_slot *quote_slots = &slot0;
size_t quote_slot_count = 1;

// Makes the table hold index, with a few spare entries on the first growth.
void grow_quote_slots(size_t index) {
  size_t count = index + 1;
  if (quote_slots == &slot0 && count < 4) {
    count = 4;
  }
  size_t bytes;
  if (__builtin_mul_overflow(count, sizeof(quote_slot), &bytes)) {
    die_out_of_memory();
  }
  quote_slot *grown;
  if (quote_slots == &slot0) {
    grown = static_cast<quote_slot *>(xmalloc(bytes));
    grown[0] = slot0;
  } else {
    grown = static_cast<quote_slot *>(xrealloc(quote_slots, bytes));
  }
  for (size_t k = quote_slot_count; k < count; k++) {
    grown[k] = {0, nullptr};
  }
  quote_slots = grown;
  quote_slot_count = count;
}

constexpr quote_settings locale_quoting = {locale_style};
constexpr quote_settings file_quoting = {shell_escape_always_style};

}  // namespace

size_t quote_into_buffer(char *buffer, size_t size, char const *text, quote_settings settings) {
  int saved_errno = errno;
  output out = {buffer, size};
  size_t length = strlen(text);
  bool multibyte = MB_CUR_MAX > 1;
  switch (settings.style) {
    case locale_style:
      quote_locale_style(out, text, length, multibyte);
      break;
    case shell_escape_always_style:
      quote_shell_escape_always_style(out, text, length, multibyte);
      break;
    default:
      MELVANE_UNREACHABLE("the other styles exist only inside the shell style");
  }
  out.terminate();
  errno = saved_errno;
  return out.length;
}

char const *quote_in_slot(int slot, char const *text, quote_settings settings) {
  int saved_errno = errno;
  MELVANE_CHECK(slot >= 0, "slots are numbered from 0");
  size_t index = static_cast<size_t>(slot);
  if (index >= quote_slot_count) {
    grow_quote_slots(index);
  }
  quote_slot &entry = quote_slots[index];
  size_t length = quote_into_buffer(entry.buffer, entry.size, text, settings);
  if (length >= entry.size) {
    if (length == SIZE_MAX) {
      die_out_of_memory();
    }
    // The new buffer is filled before the old one goes, in case text
    // lives in it.
    char *grown = static_cast<char *>(xmalloc(length + 1));
    quote_into_buffer(grown, length + 1, text, settings);
    if (entry.buffer != slot0_area) {
      free(entry.buffer);
    }
    entry.buffer = grown;
    entry.size = length + 1;
  }
  errno = saved_errno;
  return entry.buffer;
}

char const *quote_locale(char const *text) {
  return quote_in_slot(0, text, locale_quoting);
}

char const *quote_locale_n(int slot, char const *text) {
  return quote_in_slot(slot, text, locale_quoting);
}

char const *quote_file(char const *text) {
  return quote_in_slot(0, text, file_quoting);
}

char const *quote_file_n(int slot, char const *text) {
  return quote_in_slot(slot, text, file_quoting);
}
