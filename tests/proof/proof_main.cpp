// The proof tests: the built program under concurrent load, on a full disk
// and with broken standard streams. Usage: proof_tests PROGRAM [gtest flags]

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <string>

#include "tests/proof/proof.h"

namespace {
std::string program_path;
}

const std::string& proof::program() { return program_path; }

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PROGRAM [gtest flags]\n", argv[0]);
    return 2;
  }
  program_path = argv[1];
  // A child that leaves early must not end the test with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  return RUN_ALL_TESTS();
}
