#pragma once
// The session bus may go away while the program runs (its daemon ended, the desktop session
// ended under it). The program lives on; what it then asks of the bus fails with an error.

namespace quorvane::shell {

// Keeps GLib from ending the process when a shared bus connection closes, which it does by
// default: the shared session connection is opened now with that turned off and held for the
// process's life, so that everything in the process uses that one, and any connection made
// later (a bus that was not there yet) has it turned off before its end is answered. Safe to
// call more than once, from any thread.
void outlive_the_session_bus();

}  // namespace quorvane::shell
