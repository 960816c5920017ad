// The programs a run starts (the aligner of the structural-variant realignment) end with it. A
// run stopped by a signal, ended by a failed task or by a crash must not leave a child running,
// re-parented to init and still writing into the run's temporary files.
//
// Each child is started in a process group of its own and registered here while it runs;
// endChildren sends SIGTERM to every registered group (so a shell script's own children go too),
// waits for the children to end, and after a short grace sends SIGKILL. The registry is a fixed
// array of lock-free atomics and endChildren calls only kill, waitpid and nanosleep, so it may run
// in a signal handler.
#pragma once

#include <sys/types.h>

// Registers a running child, the leader of its own process group. False when the registry is
// full (the child then is not ended with the run).
bool registerChild(pid_t pid);
// Removes a child from the registry once it has been waited for.
void releaseChild(pid_t pid);
// Ends every registered child (SIGTERM to its group, SIGKILL after two seconds) and waits for it
// unless another thread has already; async-signal-safe.
void endChildren();
