// The black-box tests' entry: gtest takes its own flags, the one argument
// left is the program to test. See runner.h for the environment variables
// that run the same rows against another build or host, and export.cpp for
// --export-rows, which writes the rows the real servers carry.

#include <cstdio>
#include <string>

#include "export.h"
#include "runner.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc == 3 && std::string(argv[1]) == "--export-rows") return blackbox::export_rows_to(argv[2]);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s [gtest flags] PROGRAM\n       %s --export-rows FILE\n", argv[0], argv[0]);
    return 2;
  }
  blackbox::run_rows_without_export();
  blackbox::set_program(argv[1]);
  return RUN_ALL_TESTS();
}
