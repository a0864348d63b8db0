// The directory side of install: the form that creates each DIRECTORY
// operand (-d) and the creation of a destination's leading directories (-D).
#pragma once

#include <stdio.h>
#include <sys/types.h>

#include "savewd.h"

struct copy_options;
struct install_settings;
struct manifest;

// What make_dir_operand needs for each -d operand; the dispatcher fills one
// for the run and passes its address as the context of for_each_dir_operand.
struct dir_operand_context {
  install_settings const *settings;  // new_dir_mode and its mask, target_uid, target_gid
  copy_options const *copy;          // verbose decides the "creating directory" lines
};

// The per-operand action of for_each_dir_operand for -d: creates every
// component of operand and gives the last one the new-directory mode, owner
// and group of the settings in context (a dir_operand_context const *).
// Prints its own diagnostics. Returns the exit status of the operand: 0 or 1.
int make_dir_operand(char *operand, savewd *wd, const void *context);

// The context of make_ancestor and announce_new_dir.
struct dir_step_context {
  copy_options const *copy;  // verbose decides the "creating directory" lines
  manifest *record;          // where each new directory is recorded, or null
};

// Makes component (relative to the working directory) with mode 0755 and
// announces it as announce_new_dir does, naming full_name. context is a
// dir_step_context const *. Returns 0, or -1 with errno set.
int make_ancestor(char const *full_name, char const *component, const void *context);

// A directory named name was made: prints "creating directory" naming it
// when verbose output is asked for, and records it in the manifest of
// context (a dir_step_context const *).
void announce_new_dir(char const *name, const void *context);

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
