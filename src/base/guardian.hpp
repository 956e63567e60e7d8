#pragma once
// The guardian: a small process of the host's that outlives it just long enough to kill the
// process groups of the programs the host left running, however the host ended (killed, crashed,
// killed with its whole process group, or gone by its own end). Each program tells it its group
// itself, before its exec; the host tells it when it is done with one. When the host is gone, the
// pipe between them reaches its end and the guardian kills every group still listed, then exits.
//
// Without a started guardian every call here does nothing, and so do they once it is gone: the
// host works on.

namespace quorvane::process {

// Forks the guardian. Only while the process has a single thread (the start of main, once the
// standard descriptors are open). The guardian leads a session of its own, so no signal sent to
// the host's process group or from its terminal reaches it, ignores those signals when they are
// sent to it alone, and keeps nothing of the host's but its end of the pipe: it ends only when the
// pipe does.
void start_guardian();

// The group led by `leader` is to be killed when the host ends.
void guard_group(int leader);

// For a child the host is starting, between its start and its exec, in the host's memory: tells
// the guardian the child's own group through the child's copy of the pipe. The exec closes that
// copy, so the guardian cannot see the pipe's end before this message, also when the host is
// gone meanwhile. A full pipe is waited on as the host's own messages are. Async-signal-safe; the
// caller keeps SIGPIPE from ending it. False when a guardian is there but is gone or did not take
// the message in time; the host then gives it up (give_up_guardian).
bool guard_own_group_before_exec(int leader) noexcept;

// The host works on without the guardian: a child found it gone or not listening.
void give_up_guardian();

// The group led by `leader` is no longer the host's: told before its leader is reaped, so that a
// reused id is never killed.
void release_group(int leader);

}  // namespace quorvane::process
