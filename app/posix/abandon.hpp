// For the POSIX entry point only (main.cpp): the one piece of the epoch file it calls besides
// OutputFile.
#pragma once

// Leaves the file being written as a catchable signal would, at once, for a run that must end
// without unwinding (no memory left even to report that).
void abandon_output_now();
