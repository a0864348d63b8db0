// The directory side of install: the form that creates each DIRECTORY
// operand (-d) and the creation of a destination's leading directories (-D).
#pragma once

#include <stddef.h>
#include <stdio.h>

struct copy_options;
struct install_settings;
struct manifest;

// What each -d operand is made with; the dispatcher fills one for the run.
struct dir_operand_context {
  install_settings const *settings;  // new_dir_mode and its mask, target_uid, target_gid
  copy_options const *copy;          // verbose decides the "creating directory" lines
};

// Creates every component of each of the count operands, one after the
// other through the working-directory saver, and gives the last component of
// each the new-directory mode, owner and group of context's settings. Prints
// its own diagnostics and goes on after a failed operand. Returns the exit
// status of the run: the largest of the operands' (0 or 1).
int make_dir_operands(int count, char **operands, const dir_operand_context &context);

// When create_leading_dirs returns to the starting working directory:
// only when source or destination is relative (with both absolute, nothing
// later depends on where the process stands), or always (more operands
// follow whose names are relative to the start).
enum class return_to_start { when_relative, always };

// Creates the missing leading directories of destination (not its last
// component) with mode 0755, announcing each when copy asks for verbose
// output. The working directory is returned to afterwards as back says.
// Prints its own diagnostic and returns false on failure; destination is
// only cut temporarily. On success *dir_fd is a path-only descriptor of the
// directory that holds the destination's last component, opened while the
// process stood in it (the caller closes it), and *last_offset is where that
// component starts in destination; *dir_fd is -1 when a child process made
// the directories (the starting directory could not be opened). Each
// directory made is recorded in record (may be null) when it is made.
bool create_leading_dirs(char const *source, char *destination, copy_options const *copy,
                         manifest *record, return_to_start back, int *dir_fd, size_t *last_offset);

// Writes the program name, ": ", the formatted text and a newline to stream.
void announce_line(FILE *stream, char const *format, ...) __attribute__((format(printf, 2, 3)));
