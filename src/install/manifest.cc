// The manifest of a run: opening FILE, the escaped form of names, and one
// write per entry.
//
// The rules that keep FILE safe. Build systems run many installs at once
// with one FILE, and FILE may lie in a directory that others can write.
//
//  1. FILE is opened once, before anything is installed, for appending: each
//     entry is one write(2) of a whole line, and O_APPEND puts every such
//     write at the end in one step, so concurrent runs never interleave
//     within an entry or overwrite one another.
//  2. A symbolic link as FILE's final component is followed only where the
//     kernel's protected-symlinks rule follows it: in a sticky directory that
//     others may write, only a link that belongs to this user or to the
//     directory's owner. Elsewhere only those who may write the directory
//     could have put the link there, and a link planted after the caller
//     named FILE cannot be told apart from one the caller meant; the caller
//     who names a link in such a directory trusts its writers anyway.
//  3. A fifo without a reader is refused instead of waited for.
//  4. The descriptor is 3 or above and close-on-exec: neither a closed
//     standard stream nor the strip program can get hold of it.
//  5. FILE is never a destination: an operand whose destination is FILE
//     (same device and inode, the destination's final link not followed,
//     as the copy treats it), or whose old destination would be renamed
//     over FILE as its simple backup, is refused before anything is done
//     to it.
//  6. A failed write is reported once and ends the recording: a manifest
//     with a gap would look complete to whoever reads it.
#include "manifest.h"

#include <errno.h>
#include <error.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cwd.h"
#include "diagnostics.h"
#include "fd_not_std.h"
#include "file_names.h"
#include "malloc_ptr.h"
#include "quote.h"
#include "unique_fd.h"

namespace {

// The length of the valid UTF-8 sequence that starts at text[i], or 0 when
// none does (overlong forms, surrogates and code points above U+10FFFF are
// not valid).
size_t utf8_sequence_length(std::string_view text, size_t i) {
  unsigned char lead = static_cast<unsigned char>(text[i]);
  size_t length;
  unsigned char low = 0x80;
  unsigned char high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) {
      low = 0xa0;
    } else if (lead == 0xed) {
      high = 0x9f;
    }
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) {
      low = 0x90;
    } else if (lead == 0xf4) {
      high = 0x8f;
    }
  } else {
    return 0;
  }
  if (text.size() - i < length) {
    return 0;
  }
  unsigned char second = static_cast<unsigned char>(text[i + 1]);
  if (second < low || second > high) {
    return 0;
  }
  for (size_t k = 2; k < length; k++) {
    if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) {
      return 0;
    }
  }
  return length;
}

void append_octal(std::string *out, unsigned char byte) {
  const char escape[] = {'\\', '0', static_cast<char>('0' + (byte >> 6)),
                         static_cast<char>('0' + ((byte >> 3) & 7)),
                         static_cast<char>('0' + (byte & 7))};
  out->append(escape, sizeof escape);
}

bool is_octal_digit(char c) {
  return c >= '0' && c <= '7';
}

constexpr std::string_view kind_words[] = {"file", "dir", "backup"};

// A symbolic link that the protected-symlinks rule refuses to follow: in a
// sticky directory that others may write, owned by neither this user nor
// the directory's owner.
bool link_refused(const struct stat &directory, const struct stat &link) {
  bool shared = (directory.st_mode & S_ISVTX) != 0 && (directory.st_mode & S_IWOTH) != 0;
  return shared && link.st_uid != geteuid() && link.st_uid != directory.st_uid;
}

// open_manifest_file after an open without following a final link failed
// with open_errno: when the final component is a symbolic link, looks at it
// in its directory and opens it through that directory if it may be
// followed. Anything else keeps the open's own answer, failed with
// open_errno. Sets *fd to the descriptor, or to -1 when not opened.
manifest_opening open_through_link(const char *name, int flags, mode_t mode, int open_errno,
                                   int *fd) {
  *fd = -1;
  const char *base = final_component(name);
  std::string parent = base == name ? std::string(".") : std::string(name, base);
  unique_fd dir(openat_not_std(AT_FDCWD, parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat directory;
  struct stat link;
  if (!dir.valid() || fstat(dir.get(), &directory) != 0 ||
      fstatat(dir.get(), base, &link, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(link.st_mode)) {
    errno = open_errno;
    return manifest_opening::failed;
  }
  if (link_refused(directory, link)) {
    return manifest_opening::link_refused;
  }
  // In a shared directory only the link's owner and the directory's owner
  // may replace the link: what is followed now is what was looked at.
  *fd = openat_not_std(dir.get(), base, flags, mode);
  return *fd >= 0 ? manifest_opening::opened : manifest_opening::failed;
}

}  // namespace

void append_escaped_name(std::string *out, std::string_view name) {
  size_t i = 0;
  while (i < name.size()) {
    unsigned char byte = static_cast<unsigned char>(name[i]);
    if (byte >= 0x80) {
      size_t length = utf8_sequence_length(name, i);
      if (length == 0) {
        append_octal(out, byte);
        i++;
      } else {
        out->append(name.substr(i, length));
        i += length;
      }
      continue;
    }
    if (byte == '\\') {
      out->append("\\\\");
    } else if (byte == '\n') {
      out->append("\\n");
    } else if (byte == '\t') {
      out->append("\\t");
    } else if (byte < 0x20 || byte == 0x7f) {
      append_octal(out, byte);
    } else {
      out->push_back(static_cast<char>(byte));
    }
    i++;
  }
}

bool unescape_name(std::string_view text, std::string *name) {
  name->clear();
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '\n' || c == '\t') {
      return false;
    }
    if (c != '\\') {
      name->push_back(c);
      i++;
      continue;
    }
    if (i + 1 >= text.size()) {
      return false;
    }
    char next = text[i + 1];
    if (next == '\\') {
      name->push_back('\\');
      i += 2;
    } else if (next == 'n') {
      name->push_back('\n');
      i += 2;
    } else if (next == 't') {
      name->push_back('\t');
      i += 2;
    } else if (next == '0' && i + 4 < text.size() && is_octal_digit(text[i + 2]) &&
               is_octal_digit(text[i + 3]) && is_octal_digit(text[i + 4]) && text[i + 2] <= '3') {
      name->push_back(static_cast<char>(((text[i + 2] - '0') << 6) | ((text[i + 3] - '0') << 3) |
                                        (text[i + 4] - '0')));
      i += 5;
    } else {
      return false;
    }
  }
  return true;
}

std::string manifest_entry(manifest_kind kind, std::string_view start_dir, std::string_view name) {
  std::string line(kind_words[static_cast<int>(kind)]);
  line.push_back(' ');
  if (name.empty() || name[0] != '/') {
    // The start is absolute and ends in "/" only when it is the root.
    append_escaped_name(&line, start_dir);
    if (start_dir.empty() || start_dir.back() != '/') {
      line.push_back('/');
    }
  }
  append_escaped_name(&line, name);
  line.push_back('\n');
  return line;
}

manifest_opening open_manifest_file(const char *name, mode_t mode, int *fd) {
  // Non-blocking only for the open: a fifo without a reader answers ENXIO.
  const int flags = O_WRONLY | O_APPEND | O_CREAT | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
  *fd = openat_not_std(AT_FDCWD, name, flags | O_NOFOLLOW, mode);
  // A link as the final component answers ELOOP, or EACCES where the
  // kernel refuses to create through another user's link in a sticky
  // directory: either way the link is looked at.
  if (*fd < 0 && (errno == ELOOP || errno == EACCES)) {
    manifest_opening through = open_through_link(name, flags, mode, errno, fd);
    if (through != manifest_opening::opened) {
      return through;
    }
  }
  if (*fd < 0) {
    return manifest_opening::failed;
  }
  struct stat st;
  if (fstat(*fd, &st) != 0) {
    close_keeping_errno(*fd);
    *fd = -1;
    return manifest_opening::failed;
  }
  // Writes to a pipe or a terminal wait for room, as the caller expects.
  if (!S_ISREG(st.st_mode) && fcntl(*fd, F_SETFL, O_WRONLY | O_APPEND) != 0) {
    close_keeping_errno(*fd);
    *fd = -1;
    return manifest_opening::failed;
  }
  return manifest_opening::opened;
}

void start_manifest(manifest *record, const char *name, mode_t caller_umask) {
  malloc_text cwd(current_dir_name(nullptr, 0));
  if (cwd == nullptr) {
    if (errno == ENOMEM) {
      die_out_of_memory();
    }
    error(EXIT_FAILURE, errno, _("cannot find the working directory for manifest %s"),
          quote_file(name));
  }
  int fd = -1;
  manifest_opening opened = open_manifest_file(name, 0666 & ~caller_umask, &fd);
  if (opened == manifest_opening::link_refused) {
    error(EXIT_FAILURE, 0,
          _("not following symlink %s: it belongs to another user in a shared directory"),
          quote_file(name));
  }
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    error(EXIT_FAILURE, errno, _("cannot open manifest %s"), quote_file(name));
  }
  void *shared =
      mmap(nullptr, sizeof(bool), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) {
    die_out_of_memory();
  }
  record->failed = static_cast<bool *>(shared);
  *record->failed = false;
  record->fd = fd;
  record->name = name;
  record->start_dir = cwd.get();
  record->device = st.st_dev;
  record->inode = st.st_ino;
}

bool record_in_manifest(manifest *record, manifest_kind kind, const char *name) {
  if (record == nullptr || record->fd < 0) {
    return true;
  }
  if (*record->failed) {
    return false;
  }
  std::string line = manifest_entry(kind, record->start_dir, name);
  ssize_t written;
  do {
    written = write(record->fd, line.data(), line.size());
  } while (written < 0 && errno == EINTR);
  if (written == static_cast<ssize_t>(line.size())) {
    return true;
  }
  // A short write means the file system ran out of room; the rest of the
  // line is not written separately, where another run's entry may follow.
  int error_number = written < 0 ? errno : ENOSPC;
  *record->failed = true;
  error(0, error_number, _("cannot write to manifest %s"), quote_file(record->name));
  return false;
}

bool manifest_failed(const manifest *record) {
  return record != nullptr && record->failed != nullptr && *record->failed;
}

bool is_manifest_file(const manifest *record, int dir, const char *relative) {
  if (record == nullptr || record->fd < 0) {
    return false;
  }
  struct stat st;
  return fstatat(dir, *relative != '\0' ? relative : ".", &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         st.st_dev == record->device && st.st_ino == record->inode;
}

bool finish_manifest(manifest *record) {
  if (record->fd < 0) {
    return true;
  }
  int fd = record->fd;
  record->fd = -1;
  if (close(fd) != 0) {
    error(0, errno, _("cannot write to manifest %s"), quote_file(record->name));
    return false;
  }
  return true;
}
