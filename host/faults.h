// Fault injection for tests: a build with ZORVAN_FAULTS makes the n-th file
// operation of the host layer (open, lock, read, write, flush, close, rename)
// fail with a chosen error code, so that tests can walk a save through every
// point where the system could fail it, and can switch the program's own
// name checks off. The program itself is never built with it.
#pragma once

namespace host::faults {

// Makes the n-th file operation from now on fail with `error` (n >= 1), and
// the `times - 1` operations after it too; 0 turns injection off. `error` is
// an errno value (ENOSPC, EIO, ESTALE) on every host: the Windows host fails
// with the Win32 error that stands for it.
void fail_nth(int n, int error, int times = 1);

// How many file operations ran since the last reset().
int calls();

// Turns injection off and sets the count to zero.
void reset();

// Switches the host's own name checks off (on = true) or on again: names
// whose absolute form keeps a "." or ".." reach the system as they are.
// What is left is what the kernel enforces, which the confinement tests
// show on its own.
void skip_own_checks(bool on);

}  // namespace host::faults
