#pragma once
// The agent programs the host started end with it: runs, status probes and sign-ins alike, each
// with everything it started. They live in sessions of their own, with the person's token in
// their environment, so nothing else would end them.

namespace quorvane::host {

// The host's normal end (its last window closed): kills every agent program's group.
void end_agents();

// From now on SIGTERM, SIGINT and SIGHUP first kill every agent program's group, then end the
// host as the signal would have ended it; one that is ignored stays ignored. Needs the runtime,
// which it starts if nothing has yet.
void end_agents_on_signals();

}  // namespace quorvane::host
