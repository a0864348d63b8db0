// What a signal that ends the process undoes of a new file whose data is not
// complete or that is not in place yet, and the signal dispositions that go
// with it.
#pragma once

// Arms the undo; only one file is armed at a time, and each arming replaces
// the last. From now on a signal removes the file at file_name relative to
// file_dir (none when file_name is null), then renames the backup at
// backup_name relative to backup_dir back to restore_name there (none when
// backup_name is null). The texts are copied: the caller's may go at once.
// The first arming of the process sets the dispositions up: SIGXFSZ is
// ignored, so that a write beyond the file-size limit fails with EFBIG and
// is reported like any write error; SIGHUP, SIGINT, SIGPIPE and SIGTERM are
// caught (unless the process was started with them ignored), so that the
// armed undo runs and the private directories are removed before the
// process ends by the same signal with its default action.
void arm_partial_file(int file_dir, const char *file_name, int backup_dir, const char *backup_name,
                      const char *restore_name);

// The armed file is in place or gone: a signal no longer touches it.
void disarm_partial_file();

// Whether an undo is armed.
bool partial_file_armed();

// In a child about to run another program: the dispositions the process was
// started with, and nothing armed.
void restore_inherited_signals();

// Holds off the caught signals while a few renames that belong together run
// (moving the old destination aside and the new file in), so that no signal
// ends the process between them; unblock_fatal_signals lets pending ones in.
// Sets the dispositions up first, as arming does.
void block_fatal_signals();
void unblock_fatal_signals();
