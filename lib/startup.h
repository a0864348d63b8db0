// The start-up sequence shared by both programs.
#pragma once

// Remembers the program name, sets failure_exit_status, gives standard error
// its line buffer, reserves the machine stack that the program may need
// (exhausted memory when the limits leave no room for it), sets the locale
// from the environment (the categories the messages need first), binds and
// selects the text domain, makes allocation failures in the C++ library end
// through die_out_of_memory and registers at_exit_handler.
void start_program(const char *argv0, int failure_status, void (*at_exit_handler)());
