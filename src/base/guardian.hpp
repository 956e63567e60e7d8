#pragma once
// The guardian: a small process of the host's that outlives it just long enough to kill the
// process groups of the programs the host left running, however the host ended (killed, crashed
// or gone by its own end). The host tells it each group as it starts and as it is done with it;
// when the host is gone, the pipe between them reaches its end and the guardian kills every group
// still listed, then exits.
//
// Without a started guardian every call here does nothing, and so do they once it is gone: the
// host works on.

namespace quorvane::process {

// Forks the guardian. Only while the process has a single thread (the start of main, once the
// standard descriptors are open). The guardian keeps nothing of the host's but its end of the
// pipe, and ignores the signals a terminal or a session sends to the whole process group: it ends
// only when the pipe does.
void start_guardian();

// The group led by `leader` is to be killed when the host ends.
void guard_group(int leader);

// The group led by `leader` is no longer the host's: told before its leader is reaped, so that a
// reused id is never killed.
void release_group(int leader);

}  // namespace quorvane::process
