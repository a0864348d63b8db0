// The strip program: named once, before install changes directory, as the
// user named it from the directory the run started in; then run on each new
// file from inside that file's private directory.
#pragma once

#include <string>

// How the strip program is found. Nothing in it depends on the working
// directory at the time the program runs: a destination's tree never
// supplies a program the user did not name.
struct strip_program {
  // As the user named it: argument zero of the child and the name in
  // messages.
  const char *command = "strip";
  // What is executed: command, made absolute from the starting directory
  // when it is relative and has a slash. Empty when nothing is to be run
  // (start_error says why).
  std::string path;
  // For a command without a slash, when the search path has relative or
  // empty entries: the search path with each made absolute from the
  // starting directory (an empty entry stands for that directory). Empty
  // when the search path is used as it stands.
  std::string search_path;
  // The error of naming the starting directory when a relative name needed
  // it and it could not be named; 0 otherwise. Such names are then not
  // looked up anywhere.
  int start_error = 0;
};

// Resolves command as the strip program, from the working directory as it
// is now and the PATH of the environment. Call it before any change of
// directory.
strip_program resolve_strip_program(const char *command);

// Runs program in the directory dir_fd on name (relative to it; as
// "./NAME" when it begins with "-") and waits for it. Returns true when it
// exited with status 0; otherwise prints why and returns false.
bool strip_file(const strip_program &program, int dir_fd, const char *name);
