// Closing the standard streams at exit, so that lost output becomes a failure.
#pragma once

#include <stdio.h>

// Closes the stream, flushing it first. Returns 0, or -1 with errno set
// (errno 0 when the only problem was the stream's earlier error indicator).
// A stream whose descriptor was closed before start-up is not an error as
// long as nothing was written to it.
int close_stream_checked(FILE *stream);

// Flushes an input stream so that its descriptor's offset matches what the
// program consumed; for other streams a plain flush. Returns 0 or EOF.
int resync_input_stream(FILE *stream);

// Marks stream as having lost output that another process of this run (a
// child sharing the descriptor) wrote, so that closing it at exit fails.
// errnum is the error of that write: "write error" carries it when standard
// output's own close finds no error number.
void mark_output_lost(FILE *stream, int errnum);

// At-exit handler of test: closes standard output ("write error" on failure)
// and standard error; a failure ends the process at once with
// failure_exit_status.
void finish_standard_output();

// At-exit handler of install: closes standard input ("error closing file" on
// failure), then does what finish_standard_output does.
void finish_standard_streams();
