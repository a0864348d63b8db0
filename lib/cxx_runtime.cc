// The few pieces of the C++ runtime that the programs need, without
// exceptions. The programs are built without exceptions, but the standard
// library still reports failures through these routines. Defining them here
// keeps the library's exception machinery out of the programs, and with it
// the emergency pool that the machinery allocates at every start-up.
//
// Exhausted memory ends the program through die_out_of_memory, like every
// other allocation failure; a container used outside its limits is an
// internal error: a failed internal check with the library's own text.
// Linked into the programs only: the tests keep the standard behaviour.
#include <stdlib.h>

#include <new>
#include <string>

#include "checks.h"
#include "diagnostics.h"

void *operator new(std::size_t size) {
  void *p = malloc(size != 0 ? size : 1);
  if (p == nullptr) {
    die_out_of_memory();
  }
  return p;
}

void *operator new[](std::size_t size) {
  return operator new(size);
}
void operator delete(void *p) noexcept {
  free(p);
}
void operator delete[](void *p) noexcept {
  free(p);
}
void operator delete(void *p, std::size_t) noexcept {
  free(p);
}
void operator delete[](void *p, std::size_t) noexcept {
  free(p);
}

namespace std {

void __throw_bad_alloc() {
  die_out_of_memory();
}
void __throw_bad_array_new_length() {
  die_out_of_memory();
}
// A size beyond what a container can hold: a request no memory can satisfy.
void __throw_length_error(const char *) {
  die_out_of_memory();
}
void __throw_logic_error(const char *what) {
  MELVANE_UNREACHABLE(what);
}
void __throw_out_of_range(const char *what) {
  MELVANE_UNREACHABLE(what);
}
// The text is a format whose values are not filled in.
void __throw_out_of_range_fmt(const char *what, ...) {
  MELVANE_UNREACHABLE(what);
}
void __throw_invalid_argument(const char *what) {
  MELVANE_UNREACHABLE(what);
}
void __throw_bad_function_call() {
  MELVANE_UNREACHABLE("an empty function object was called");
}

}  // namespace std
