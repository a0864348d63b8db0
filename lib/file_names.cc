#include "file_names.h"

#include <string.h>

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

joined_name join_dir_and_name(const char *dir, const char *name) {
  const char *base = final_component(dir);
  size_t base_length = final_component_length(base);
  bool dir_has_name = base_length != 0 && base[0] != '/';
  size_t dir_length = dir_has_name ? static_cast<size_t>(base - dir) + base_length : strlen(dir);
  const char *separator = "";
  if (name[0] == '/') {
    if (!dir_has_name) {
      separator = ".";
    }
  } else if (dir_has_name) {
    separator = "/";
  }
  joined_name result;
  result.text.reserve(dir_length + 1 + strlen(name));
  result.text.append(dir, dir_length);
  result.text.append(separator);
  result.name_offset = result.text.size();
  result.text.append(name);
  return result;
}
