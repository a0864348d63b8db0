// A move-only owner of one block from malloc, realloc or strdup, freed by
// its owner. free leaves errno alone, so an owner going out of scope on a
// failure path keeps the error that the caller reports.
#pragma once

#include <stdlib.h>

#include <cstddef>
#include <memory>

struct free_deleter {
  void operator()(void *block) const { free(block); }
};

// malloc_ptr<T[]> owns an array and offers its elements by index.
template <class T>
using malloc_ptr = std::unique_ptr<T, free_deleter>;

// A text from malloc or strdup.
using malloc_text = malloc_ptr<char>;

// Resizes the owned block to bytes with realloc. On failure returns false
// and block still owns the old, unchanged block.
template <class T>
bool resize_block(malloc_ptr<T> &block, size_t bytes) {
  T *resized = static_cast<T *>(realloc(block.get(), bytes));
  if (resized == nullptr) {
    return false;
  }
  (void)block.release();  // realloc has already freed or reused it
  block.reset(resized);
  return true;
}
