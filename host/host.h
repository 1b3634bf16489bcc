// The only interface between the program and its operating system: standard
// streams, the environment, file names in their absolute form and the
// drives they lie on, the directories a setting names, confinement, reading
// and replacing files under the sharing rules, file ranges moved by the
// kernel, and the existence test. The FastCGI mode's listener, connections
// and workers are in serving.h, the service manager in service.h.
//
// host.cpp, names.cpp (file names as the program sees them), places.cpp and
// sha256.cpp are the code both hosts share; each system's side is split by
// subsystem, behind system.h (files.h holds the state of an open file and of
// a save): errors_, streams_, names_, files_, file_ranges_, directories_,
// confine_, serving_, workers_ and service_, each named _posix for POSIX
// calls alone, _linux for calls only Linux has, _win32 for Windows. Nothing
// outside host/ touches the OS; the failures it throws are base/error.h's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace host {

// ---------------------------------------------------------------- process

// Prepares the standard streams before any other I/O: binary mode where the
// host has a text mode, a broken pipe reported as a write error rather than a
// signal, and closed standard input or error reopened on the null device so
// that no file ever takes their place. Throws Error when standard output
// cannot be used (the caller reports it on standard error and exits with 1).
void start();

// Reads up to buffer.size() bytes of standard input. Returns 0 at the end
// of input and when the read fails; never throws.
std::size_t read_input(std::span<char> buffer) noexcept;

// Writes all of `bytes` to standard output. Throws WriteError when the bytes
// cannot all be written (a closed pipe, a full disk).
void write_output(std::string_view bytes);

// Writes to standard error; failures are ignored.
void write_error(std::string_view bytes) noexcept;

// Whether the web server that started this CGI run has given its request
// up: it closed its end of standard output (the reader of a pipe gone, the
// peer of a socket gone; a socket the server only shut for sending, at the
// end of a body, does not count), or it sent a stop signal (SIGTERM,
// SIGINT, SIGHUP) that waits while a FileReplacement holds it back. Once
// it has answered true the stop signals no longer end the process (one
// waiting is dropped): the caller, which gives up what it was doing, ends
// the run itself. Apache httpd does both when a client goes away in the
// middle of a body it streams to the program. Never throws. Windows:
// always false (no such sign is looked for there).
bool server_gave_up() noexcept;

// The system's text for a denied access, cut as every message is: what a
// refusal of the program's own reads as when it stands where the system's
// would.
std::string access_denied_text();

// The value of an environment variable, or the empty text when it is absent.
// The view stays valid for the life of the process.
std::string_view environment(const char* name) noexcept;

// The process environment in one walk: calls `visit(name, value)` for each
// variable, in the order the environment holds them, the value up to its
// terminating NUL. Nothing is copied; both stay valid while the variable is
// not changed. Two names are one variable when same_environment_name() says
// so.
void visit_environment(const std::function<void(std::string_view name, const char* value)>& visit);

// Whether two variable names are one variable: byte for byte on POSIX; on
// Windows, whose environment ignores the case of names, ASCII letters
// matching their capitals (as environment() finds them).
bool same_environment_name(std::string_view a, std::string_view b) noexcept;

// ---------------------------------------------------------------- names

// Where drive names lie, handed to every call that finds a file on disk. On
// POSIX drive X: is the directory <root>/x, its letter in lower case
// (C:\Memos is <root>/c/Memos); an empty root is /mnt. Windows opens drive
// names as they are and keeps the root for nothing.
class Drives {
 public:
  explicit Drives(std::string root = {}) : root_(root.empty() ? std::string("/mnt") : std::move(root)) {}
  const std::string& root() const noexcept { return root_; }

 private:
  std::string root_;
};

// The absolute form of a file name, as every message shows it: drive names
// (C:\Memos, c:/memos) with backslashes and the Windows folding of ".", ".."
// and trailing full stops; other names resolved against the current
// directory. Never throws but for lack of memory.
std::string full_name(std::string_view name);

// Whether absolute name `name` begins with absolute name `prefix`, compared
// as the host compares file names (exactly on POSIX, without regard to ASCII
// case on Windows).
bool name_starts_with(std::string_view name, std::string_view prefix) noexcept;

// Whether file `name`, made absolute, lies below directory `root` (an
// absolute name ending in a separator): it begins with the root's absolute
// form, compared as name_starts_with() compares, and goes on beyond it. A
// name that can name no file (a NUL byte, a "." or ".." left in its
// absolute form, as "...\x" leaves) lies below no root. Never throws but
// for lack of memory.
bool lies_below(std::string_view name, std::string_view root);

// Whether file `name` lies inside one of `directories` (each written as a
// file name is, made absolute as names are). Directories are compared by
// where they lie on this host: on POSIX by their place on disk, so that
// C:\Memos and the host name of <drives' root>/c/Memos are one directory and
// so are c:\Memos and C:\Memos, components compared exactly; on Windows by
// their absolute form, components compared without regard to ASCII case.
// Component by component, so C:\Memos2\1.rtf is not inside C:\Memos. A
// name that lies nowhere (a NUL byte, a "." or ".." left in its absolute
// form, a UNC name on POSIX) is inside none, and a directory that lies
// nowhere holds nothing. Never throws but for lack of memory.
bool lies_inside(const Drives& drives, std::string_view name, std::span<const std::string> directories);

// A directory as a trusted path reaches it (trusted_directory()).
struct TrustedDirectory {
  std::string place;  // where it lies, every link resolved; empty when not trusted
  std::string why;    // why not: the entry on the way and what is wrong with it
};

// Whether `directory` (written as a file name is) is reached through a
// trusted path, and where it then lies. On POSIX every directory from the
// root down to it, and every symbolic link met on the way (each followed),
// must belong to root or to the process's own user, and no directory on
// the way but `directory` itself may be writable by group or others unless
// it has the sticky bit (the next entry then being root's or the user's,
// as checked): otherwise anyone else could put another directory in its
// place. `place` is then the directory with every link resolved. On Windows
// the check is not made (ACLs decide) and `place` is where the name lies.
// Never throws but for lack of memory.
TrustedDirectory trusted_directory(const Drives& drives, std::string_view directory);

// Why the directory a setting names (a drive name such as C:\Memos, or a
// name of the host's own), found on `drives`, cannot serve as one: "<where
// it lies>: <the system's reason>" for a directory that is missing, is not
// a directory, or that this process may not list and read (and, with
// `write`, create files in; on Windows the ACLs say that at the first
// save); nothing when it can serve. Throws std::bad_alloc.
std::optional<std::string> directory_unusable(const Drives& drives, std::string_view name, bool write);

// ---------------------------------------------------------------- confinement

// What a process may still reach on the file system once it has confined
// itself: beneath each `read_write` directory it may read, create, write,
// rename and remove files; beneath each `read_only` one, read files;
// nothing else. Directories are written as file names are.
struct Confinement {
  std::vector<std::string> read_write;
  std::vector<std::string> read_only;
};

// A directory of a Confinement that grants nothing: it lies nowhere on this
// host (`place` empty), or its place cannot be opened (`reason`, the
// system's text, cut as every message is).
struct LeftOut {
  std::string directory;  // as the Confinement gave it
  std::string place;      // where it lies on this host
  std::string reason;
  bool read_only = false;
};

// What confine() did.
struct Confined {
  enum class Held {
    by_kernel,        // the kernel holds the process to the rules
    not_here,         // this host offers no such confinement (Windows)
    not_this_kernel,  // this kernel does not (Linux without Landlock)
  };
  Held held = Held::by_kernel;
  // Why not, in the host's words, when not_this_kernel.
  std::string why_not;
  std::vector<LeftOut> left_out;
};

// Holds the process, from now on and in every process it starts, to
// `rules`: on Linux, no-new-privileges is set first (which also keeps any
// program it might start from gaining privileges), then Landlock confines
// it. A kernel without Landlock leaves it with no-new-privileges alone. On
// Windows nothing is done. Throws Error when the kernel offers the
// confinement but it cannot be set up (the caller reports a start-up
// failure).
Confined confine(const Drives& drives, const Confinement& rules);

// The Landlock version the kernel offers, 0 when it has none; -1 on
// Windows, which has no such thing. The same probe as confine()'s. Never
// throws.
int landlock_version() noexcept;

// ---------------------------------------------------------------- files

// Links to a file opened for reading: whether the file may be reached
// through a symbolic link standing as its own name (the last component;
// links among the directories above it are always followed), or have a
// second name (a hard link). A memo's are refused: a link planted where a
// memo belongs would make a load read, and a save replace, whatever it
// points at. The balance-sheet tree is the operator's, and its links are
// followed. (A save refuses a target with a second name always.)
enum class Links { refused, followed };

// A file open for reading, shared with other readers: while it is open no
// save can replace it. Its contents are the bytes from the first to the size
// the file had when it was opened. Move-only; the lock lives as long as the
// object.
class InputFile {
 public:
  // Throws OpenError ("Cannot open file \"<full name>\". <reason>") when the
  // file is missing, is a directory, has an invalid name, may not be read, is
  // being replaced by a save, or (with Links::refused) is a symbolic link,
  // with the host's text for too many levels of links, or has a second name,
  // with the host's text for too many links. Nothing is left open on
  // failure.
  static InputFile open(const Drives& drives, std::string_view name, Links links = Links::refused);

  InputFile(InputFile&&) noexcept;
  InputFile& operator=(InputFile&&) noexcept;
  ~InputFile();

  // The file's size as it stood when it was opened.
  std::uint64_t size() const noexcept;

  // The piece of the file that begins at byte `offset`: empty at or past
  // the end, and at the point where the file has become shorter since it
  // was opened. The view stays valid until the next call. Reading a file
  // again from the start costs nothing when it came in one piece. Throws
  // ReadError when the file cannot be read.
  std::string_view read(std::uint64_t offset) const;

 private:
  struct State;
  friend std::uint64_t write_file_to_output(const InputFile& file, std::uint64_t offset, std::uint64_t length);
  friend class Connection;

  explicit InputFile(std::unique_ptr<State> state) noexcept;
  std::unique_ptr<State> state_;
};

// Replaces a file's contents in one step: the new contents go to a new file
// beside the target, which replaces the target only when commit() has written
// and flushed all of it. A reader therefore sees the old contents or the new
// ones, whole. Without commit() (an error, an exception) the target stays as
// it was and the new file is removed. Move-only.
//
// The new file is readable by its owner alone until commit() gives it the
// target's permission bits (never set-user-ID, set-group-ID or sticky) and,
// where the process may, its owner and group; a new target gets 0666 less the
// umask. Its name, in the target's directory, is the target's name with
// random bytes from the system (".<name>.<random>.tmp"); such a file older
// than an hour, left by a process that was killed outright, is removed by
// the next save of the same target. On POSIX the stop signals (SIGTERM,
// SIGINT, SIGHUP) wait while a replacement lives, so that one never leaves
// its new file behind; they take effect once it is gone, unless
// server_gave_up() has found the server gone meanwhile.
class FileReplacement {
 public:
  // Throws CreateError ("Cannot create file \"<full name>\". <reason>") when
  // the target cannot be replaced: a missing directory, a directory or
  // read-only file of that name, a symbolic link as its own name, a file
  // with a second name (the host's text for too many links), an invalid
  // name, no permission, or another process holding the target. Nothing is
  // created on failure.
  FileReplacement(const Drives& drives, std::string_view name);

  FileReplacement(FileReplacement&&) noexcept;
  FileReplacement& operator=(FileReplacement&&) noexcept;
  ~FileReplacement();

  // Appends bytes to the new contents. Throws WriteError when the disk is
  // full or the write fails; the target is then untouched.
  void write(std::string_view bytes);

  // Gives the new contents their final permissions, flushes them to disk and
  // puts them in place of the target. `last_check`, when given, is called
  // once the new contents are on disk, just before they take the target's
  // place: what it throws calls the save off. Throws WriteError when the
  // flush fails, CreateError when the permissions cannot be set or the
  // target cannot be replaced, and what `last_check` throws; in every case
  // the target stays as it was.
  void commit(const std::function<void()>& last_check = nullptr);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// ---------------------------------------------------------------- file ranges

// Writes bytes [offset, offset + length) of `file` to standard output. The
// kernel moves them from the file to the output where the output allows it
// (Linux: sendfile, or splice into a pipe); otherwise they are read and
// written as by write_output(). Returns the number of bytes written: fewer
// than `length` only when the file has become shorter meanwhile. Throws
// WriteError when the output fails and ReadError when the file cannot be
// read.
std::uint64_t write_file_to_output(const InputFile& file, std::uint64_t offset, std::uint64_t length);

// Passes bytes [offset, offset + length) of `file` to `write` in the pieces
// the file is read in: the copy through the program that every output can
// take. Returns the number passed: fewer than `length` only when the file
// has become shorter. Throws ReadError and what `write` throws.
std::uint64_t copy_range(const InputFile& file, std::uint64_t offset, std::uint64_t length,
                         const std::function<void(std::string_view)>& write);

// Whether a file of that name exists: false for a directory, for a name that
// ends in a separator, for the empty name, for an invalid name (a NUL byte,
// a "." or ".." left in its absolute form) and for a name holding the
// wildcard characters * or ?, which no file bears. Never throws but for lack
// of memory.
bool file_exists(const Drives& drives, std::string_view name);

}  // namespace host
