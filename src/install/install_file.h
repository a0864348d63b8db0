// Installing one SOURCE: comparison, copy, strip, timestamps, then owner and
// mode; and the variant that installs into a target directory.
#pragma once

#include <string>

struct copy_options;
struct install_settings;

// Installs source to dst_name, which is dst_relative relative to dst_dir (an
// open directory descriptor or AT_FDCWD; in form 1 dst_relative is dst_name
// itself), with settings. Prints every diagnostic itself and returns true
// when every step succeeded or was rightly skipped. Ends the program with
// status 1 only when a destination whose strip failed cannot be removed.
// dir_gives_no_acl: dst_dir passes no access list on (directory_gives_no_acl).
bool install_one(const char *source, const char *dst_name, int dst_dir, const char *dst_relative,
                 const copy_options *copy, const install_settings &settings,
                 bool dir_gives_no_acl = false);

// Installs source under its final component into the directory dir_name,
// addressed through *dir_fd (an open descriptor, AT_FDCWD, or -1 when -D
// found it missing). When *dir_fd is -1 and may_create is set, the missing
// directories are created first and *dir_fd receives the opened directory
// for later calls; while it stays -1 later calls fail silently.
bool install_into_dir(const char *source, const char *dir_name, const copy_options *copy,
                      const install_settings &settings, bool may_create, int *dir_fd);

// Installs source to destination (form 1). With make_leading the missing
// leading directories are made first and the file goes into the last of them
// through its descriptor; otherwise the destination's directory is opened
// once and the destination named relative to it.
bool install_single(const char *source, char *destination, const copy_options *copy,
                    const install_settings &settings, bool make_leading);
