// Fault injection for the serving code, as faults.h has it for files: a
// build with ZORVAN_FAULTS makes the n-th call of one kind (accepting a
// connection, reading or writing one, moving a file to it, waiting, starting
// or collecting a worker) fail with a chosen error code, so that tests can
// show the serving loop survives each. The program itself is never built
// with it.
#pragma once

namespace host::faults {

enum class Call { accept, recv, send, sendfile, poll, fork, waitpid };

// Makes the n-th call of `call` from now on fail with errno value `error`
// (n >= 1), and the `times - 1` calls of it after that too.
void fail_call(Call call, int n, int error, int times = 1);

// Turns every call's injection off.
void reset_calls();

}  // namespace host::faults
