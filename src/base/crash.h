// Crash reports: a register dump and a backtrace on fatal signals, and a readable line for an
// exception that nothing caught.
#pragma once

#include <csignal>

// Installs onFatalSignal for SIGABRT, SIGBUS, SIGILL, SIGFPE and SIGSEGV (once per signal: the
// default action is back after the first report) and onTerminate as the terminate handler.
// main calls it first thing.
void installCrashHandlers();

// Writes "Registers:" with the general registers of the interrupted context and "Backtrace:" with
// up to 256 symbolised frames to standard error, then restores the signal's default action.
void onFatalSignal(int signal, siginfo_t* info, void* context);

// Prints "Uncaught exception \"<type>\": <message>" for the current exception, then aborts.
[[noreturn]] void onTerminate();
