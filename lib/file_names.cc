/*
 * Both searches look only at slashes in the text, and the components found point into the caller's
 * own characters.
 */
#include "file_names.h"

const char *final_component(const char *name) {
  return name + (final_component(std::string_view(name)).data() - name);
}

std::string_view final_component(std::string_view name) {
  size_t start = 0;
  while (start < name.size() && name[start] == '/') {
    ++start;
  }
  bool after_slash = false;
  // For "//a//b/" start is 2 after the leading slashes, then 5 at "b", giving "b/".
  for (size_t i = start; i < name.size(); ++i) {
    if (name[i] == '/') {
      after_slash = true;
    } else if (after_slash) {
      start = i;
      after_slash = false;
    }
  }
  return name.substr(start);
}

size_t final_component_length(std::string_view component) {
  size_t length = component.size();
  while (length > 1 && component[length - 1] == '/') {
    --length;
  }
  return length;
}
