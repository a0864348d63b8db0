// Removing a new file whose data is not complete when the process is ended
// by a signal, and the signal dispositions that go with it.
#pragma once

// At start-up: SIGXFSZ is ignored, so that a write beyond the file-size limit
// fails with EFBIG and is reported like any write error; SIGHUP, SIGINT,
// SIGPIPE and SIGTERM are caught (unless the process was started with them
// ignored), so that a file armed below is removed before the process ends by
// the same signal with its default action.
void catch_fatal_signals();

// In a child about to run another program: the dispositions the process was
// started with, and no file armed.
void restore_inherited_signals();

// Arms the removal: dir_fd and name (relative to it; the text must stay
// unchanged until disarm_partial_file) denote the incomplete file. When
// backup is not null (also relative to dir_fd), the backup is renamed back
// over name instead. Only one file is armed at a time.
void arm_partial_file(int dir_fd, const char *name, const char *backup);

// The armed file is complete or gone: a signal no longer touches it.
void disarm_partial_file();

// Holds off the caught signals while a few renames that belong together run
// (moving the old destination aside and the new file in), so that no signal
// ends the process between them; unblock_fatal_signals lets pending ones in.
void block_fatal_signals();
void unblock_fatal_signals();
