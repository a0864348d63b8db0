// Allocation wrappers that end the program on exhausted memory or size overflow.
#pragma once

#include <cstddef>

void *xmalloc(size_t size);
void *xcalloc(size_t count, size_t size);
void *xrealloc(void *block, size_t size);
// count * size bytes; overflow ends the program like exhausted memory.
void *xnmalloc(size_t count, size_t size);
char *xstrdup(const char *text);
char *xmemdup(const void *block, size_t size);
// Grows an array of *count elements of size bytes by about half (to at least
// one element) and stores the new count.
void *x2nrealloc(void *block, size_t *count, size_t size);

// Makes allocations inside the C++ standard library end through
// die_out_of_memory too, and prepares its report while memory is still
// there. Called at start-up, after the text domain is set.
void install_new_handler();
