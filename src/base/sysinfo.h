// Process-level figures: the system description of the run header, wall clock and memory.
#pragma once

// The operating-system and processor lines of the run header, each ending in a line break:
//   "os version: ", "cpu vendor: ", " signature: ", "  features: ", "  extended: ", "  amd bits: ",
//   "     brand: ". Built on first call (call it before threads start), then returned as is.
const char* getSystemInfo();

// Seconds since the epoch, with microseconds.
double getWallTime();

// Peak resident set size of the process, in bytes.
long getPeakRSS();

// Current resident set size of the process, in bytes; 0 when it cannot be read.
long getMemoryUsage();

// Initialises and ends one deflate stream, so that the deflate library is loaded and set up
// before any thread starts.
void primeZlib();

// Lets the system back the calling thread's own malloc heap with transparent huge pages. A fresh
// page costs a fault (and, in virtual machines, work in the hypervisor) on first touch; a worker
// that builds thousands of reads touches megabytes, far fewer faults in 2 MiB pages. Only advice:
// nothing is done for the main heap, nor under the sanitizers' allocators.
void adviseThreadHeap();
