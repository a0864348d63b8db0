/*
 * Turns a null result for a nonzero request into die_out_of_memory, with the sized-array and
 * copying helpers built on xmalloc and xrealloc.
 */
#include "xalloc.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "diagnostics.h"

void *xmalloc(size_t size) {
  void *p = malloc(size);
  if (p == nullptr && size != 0) {
    die_out_of_memory();
  }
  return p;
}

void *xcalloc(size_t count, size_t size) {
  void *p = calloc(count, size);
  if (p == nullptr && count != 0 && size != 0) {
    die_out_of_memory();
  }
  return p;
}

void *xrealloc(void *block, size_t size) {
  void *p = realloc(block, size);
  // With size 0 the C library may free the block and return null, which is not a failure.
  if (p == nullptr && size != 0) {
    die_out_of_memory();
  }
  return p;
}

void *xnmalloc(size_t count, size_t size) {
  size_t total;
  if (__builtin_mul_overflow(count, size, &total)) {
    die_out_of_memory();
  }
  return xmalloc(total);
}

char *xmemdup(const void *block, size_t size) {
  return static_cast<char *>(memcpy(xmalloc(size), block, size));
}

char *xstrdup(const char *text) {
  return xmemdup(text, strlen(text) + 1);
}

void *x2nrealloc(void *block, size_t *count, size_t size) {
  size_t n = *count;
  // A null block takes a nonzero *count as its initial capacity; otherwise the added 1 makes even
  // one element grow: 1, 2, 4, 7.
  if (block == nullptr || n == 0) {
    n = n == 0 ? 1 : n;
  } else if (__builtin_add_overflow(n, n / 2 + 1, &n)) {
    die_out_of_memory();
  }
  size_t total;
  // Checked separately, since a count that fits can still overflow in bytes.
  if (__builtin_mul_overflow(n, size, &total)) {
    die_out_of_memory();
  }
  void *p = xrealloc(block, total);
  *count = n;
  return p;
}

void install_new_handler() {
  std::set_new_handler(die_out_of_memory);
  prepare_out_of_memory_report();
}
