// Locating the final component of a file name, and joining a directory
// and a name.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The position in name where its final component starts. Leading slashes are
// skipped; after that every character that follows one or more slashes starts
// a new candidate and the last candidate wins. Trailing slashes stay in the
// component ("a/b/" gives "b/"); a name made only of slashes gives the empty
// text at its end. Never fails.
const char *final_component(const char *name);
std::string_view final_component(std::string_view name);

// The length of component without its trailing slashes, but at least 1 for a
// non-empty text ("b//" and "/" give 1). 0 only for the empty text.
size_t final_component_length(std::string_view component);

// dir and name joined with exactly one "/" between them (dir's trailing
// slashes dropped), unless name begins with "/"; a dir that is empty or only
// slashes is kept as it is, with "." inserted when name begins with "/".
struct joined_name {
  std::string text;
  size_t name_offset;  // where name begins in text
};
joined_name join_dir_and_name(const char *dir, const char *name);
