// Fault injection for tests: a build with ZORVAN_FAULTS makes the n-th file
// operation of the host layer (open, lock, read, write, flush, close, rename)
// fail with a chosen error code, so that tests can walk a save through every
// point where the system could fail it. The program itself is never built
// with it.
#pragma once

namespace host::faults {

// Makes the n-th file operation from now on fail with `error` (n >= 1);
// 0 turns injection off. `error` is an errno value (ENOSPC, EIO) on every
// host: the Windows host fails with the Win32 error that stands for it.
void fail_nth(int n, int error);

// How many file operations ran since the last reset().
int calls();

// Turns injection off and sets the count to zero.
void reset();

}  // namespace host::faults
