// hold_file: holds a file the way the program does while it loads or saves
// it, until its standard input ends, so that a test can run the program
// against a memo another process holds.
//   hold_file read NAME   holds NAME open for reading (as a load does)
//   hold_file save NAME   holds NAME as a save does before it replaces it
// Prints "held" and a line break once the file is held, and exits with 0
// after releasing it (a save is abandoned: the file stays as it was); on
// failure prints the message on standard error and exits with 1.

#include <cstring>
#include <optional>
#include <string>

#include "host/host.h"

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "read") != 0 && std::strcmp(argv[1], "save") != 0)) {
    host::write_error("usage: hold_file read|save NAME\n");
    return 2;
  }
  try {
    host::start();
    const host::Drives drives;  // the host's own: /mnt on POSIX
    std::optional<host::InputFile> reader;
    std::optional<host::FileReplacement> save;
    if (std::strcmp(argv[1], "read") == 0) {
      reader.emplace(host::InputFile::open(drives, argv[2]));
    } else {
      save.emplace(drives, argv[2]);
    }
    host::write_output("held\n");
    char buffer[256];
    while (host::read_input(buffer) > 0) {
    }
  } catch (const std::exception& e) {
    host::write_error(std::string("hold_file: ") + e.what() + "\n");
    return 1;
  }
  return 0;
}
