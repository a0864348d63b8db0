// Locating the final component of a file name.
#pragma once

#include <cstddef>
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
