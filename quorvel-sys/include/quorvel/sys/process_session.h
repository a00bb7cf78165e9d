#pragma once
// The session a child of the agent leads. A runner, and a program on a pseudo-terminal, lead a
// session of their own, and every process group that a job-control shell below them makes
// stays inside it (a group cannot move to another session), so the session holds the whole
// tree but what started a session of its own, which only a command cgroup holds.

namespace quorvel::sys {

// Sends SIGKILL to every process of the session that `leader` leads, looking again until a look
// finds no process it had not signalled already (so that a child forked meanwhile is seen).
// For a `leader` not yet reaped only: once it is reaped, its id may name another session.
// Does nothing for the caller's own session.
void kill_session(int leader);

} // namespace quorvel::sys
