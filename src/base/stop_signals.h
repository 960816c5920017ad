#pragma once
// Stopping a run from outside: SIGINT (Ctrl-C), SIGTERM (kill, job schedulers) and SIGHUP (a
// closed terminal) end the process, and without care they would leave its temporary files, parts
// and unfinished outputs behind.
//
// handleStopSignals blocks the three signals in the calling thread, so every thread started
// afterwards inherits the mask, and starts one thread of its own that waits for them with sigwait.
// No code runs in a signal handler: the waiting thread is an ordinary thread, free to take the
// clean-up lock and to remove files. When a signal comes it marks the run as ending
// (beginEnding), ends the programs the run started (endChildren), removes every registered file and directory (TempFiles::removeAll), restores the
// signal's default action and raises it again, so the process ends with the signal's status as
// the shell and job schedulers expect. A signal the process ignores from its start (nohup) stays
// ignored.

// Call once, from the main thread, before any other thread is started.
void handleStopSignals();
