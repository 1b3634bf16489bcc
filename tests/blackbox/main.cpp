// The black-box tests' entry: gtest takes its own flags, the one argument
// left is the program to test. See runner.h for the environment variables
// that run the same rows against another build or host.

#include <cstdio>

#include "runner.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s [gtest flags] PROGRAM\n", argv[0]);
    return 2;
  }
  blackbox::set_program(argv[1]);
  return RUN_ALL_TESTS();
}
