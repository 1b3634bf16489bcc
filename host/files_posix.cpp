// Files on POSIX. Sharing follows the Windows rules with flock(): readers
// share a file, a save needs it to itself, and a conflict fails at once.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "host/host.h"
#include "host/names.h"
#include "host/posix.h"

namespace host {

using detail::DiskName;
using detail::fd_of;
using detail::resolve;

namespace {

// Opens a file and takes a flock() on it without waiting. Returns a file
// that is not open, with errno set, when it cannot. On a network file system
// another host may replace the file between the lookup and the open, or,
// where the open is deferred, the lock; the handle is then stale (ESTALE)
// and the name is looked up once more.
detail::File open_locked(const char* path, int flags, int lock) noexcept {
  for (int attempt = 0;; ++attempt) {
    detail::File file(FILE_OP(-1, ::open(path, flags)));
    if (file.is_open() && FILE_OP(-1, ::flock(fd_of(file), lock | LOCK_NB)) == 0) return file;
    const int code = errno;
    file.close();
    errno = code;
    if (code != ESTALE || attempt > 0) return file;
  }
}

}  // namespace

// ---------------------------------------------------------------- files

bool detail::File::close() noexcept {
  if (handle_ == -1) return true;
  return ::close(static_cast<int>(release())) == 0;
}

std::size_t detail::File::read_at(char* buffer, std::size_t size, std::uint64_t offset) const {
  for (;;) {
    ssize_t n = FILE_OP(-1, ::pread(static_cast<int>(handle_), buffer, size, static_cast<off_t>(offset)));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw base::ReadError();
  }
}

void detail::File::write_all(std::string_view bytes) const {
  while (!bytes.empty()) {
    ssize_t n = FILE_OP(-1, ::write(static_cast<int>(handle_), bytes.data(), bytes.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw base::WriteError();  // a short write means a full disk
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// ---------------------------------------------------------------- reading

InputFile InputFile::open(const Drives& drives, std::string_view name, Links links) {
  DiskName d = resolve(drives, name);
  if (d.error != 0) detail::throw_open(d.full, d.error);
  auto state = std::make_unique<State>();
  // O_NONBLOCK keeps a FIFO of that name from stalling the open. O_NOFOLLOW
  // makes a link as the file's own name fail with ELOOP, while links among
  // the directories above it are still followed. A reader shares the file
  // with other readers only; a save in progress holds it exclusively and
  // makes this fail at once.
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (links == Links::refused) flags |= O_NOFOLLOW;
  state->file = open_locked(d.path.c_str(), flags, LOCK_SH);
  if (!state->file.is_open()) detail::throw_open(d.full, errno);
  struct stat st {};
  if (FILE_OP(-1, ::fstat(fd_of(state->file), &st)) != 0) detail::throw_open(d.full, errno);
  // Windows refuses to open a directory as a file; so does this layer, and
  // it refuses devices and pipes, which have no size to read to.
  if (S_ISDIR(st.st_mode)) detail::throw_open(d.full, EISDIR);
  if (!S_ISREG(st.st_mode)) detail::throw_open(d.full, EINVAL);
  // A second name of a file elsewhere reaches past the directory's rights
  // (and Landlock's rules, which follow names): a memo has one name only.
  if (links == Links::refused && st.st_nlink > 1) detail::throw_open(d.full, EMLINK);
  state->size = static_cast<std::uint64_t>(st.st_size);
  return InputFile(std::move(state));
}

// ---------------------------------------------------------------- saving

// While a save lives the stop signals wait, so that none can end the process
// between the creation of its new file and the removal or renaming of it;
// once the save is over the one that came takes effect, unless the last
// check of commit() found the server gone (server_gave_up()). The FastCGI
// mode keeps SIGTERM blocked outside its waits already; a save restores the
// mask it found, so that stays so.
sigset_t detail::stop_signals() noexcept {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

namespace {

// The process's umask, which the system gives only by setting another.
mode_t current_umask() noexcept {
  mode_t mask = ::umask(077);
  ::umask(mask);
  return mask;
}

}  // namespace

bool detail::random_bytes(unsigned char* bytes, std::size_t size) noexcept {
  std::size_t have = 0;
  while (have < size) {
    ssize_t n = FILE_OP(-1, ::getrandom(bytes + have, size - have, 0));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    have += static_cast<std::size_t>(n);
  }
  return true;
}

detail::File detail::create_exclusive(const std::string& name) {
  return File(FILE_OP(-1, ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0600)));
}

void detail::remove_stale_temps(const std::string& directory, std::string_view prefix) noexcept {
  DIR* dir = ::opendir(directory.empty() ? "/" : directory.c_str());
  if (dir == nullptr) return;
  const time_t now = ::time(nullptr);
  while (const dirent* entry = ::readdir(dir)) {
    if (!names::is_temp_name(entry->d_name, prefix)) continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (now - st.st_mtime > kStaleAfterSeconds) FILE_OP(-1, ::unlinkat(::dirfd(dir), entry->d_name, 0));
  }
  ::closedir(dir);
}

// What the new file becomes before it replaces the target: the target's
// permission bits without set-user-ID, set-group-ID and sticky, and its
// owner and group; for a new target, 0666 less the umask. And the signal
// mask the save found, restored once it is over.
struct FileReplacement::State::Own {
  mode_t mode = 0;
  bool keep_owner = false;
  uid_t owner = 0;
  gid_t group = 0;
  sigset_t old_mask{};
  bool masked = false;
};

FileReplacement::State::State() : own(std::make_unique<Own>()) {
  const sigset_t stops = detail::stop_signals();
  own->masked = ::sigprocmask(SIG_BLOCK, &stops, &own->old_mask) == 0;
}

FileReplacement::State::~State() {
  temp_file.close();
  if (!committed && !temp.empty()) FILE_OP(-1, ::unlink(temp.c_str()));
  target.close();  // releases the lock on the target
  // Last of all: a stop signal that came during the save takes effect now,
  // with nothing of the save left behind.
  if (own->masked) ::sigprocmask(SIG_SETMASK, &own->old_mask, nullptr);
}

FileReplacement::FileReplacement(const Drives& drives, std::string_view name) : state_(std::make_unique<State>()) {
  State& s = *state_;
  DiskName d = resolve(drives, name);
  s.full = std::move(d.full);
  if (d.error != 0) detail::throw_create(s.full, d.error);
  s.path = std::move(d.path);

  // rename() ignores flock(), so the target is locked exclusively first:
  // this fails while any reader or other save holds it, as a create with
  // no sharing does on Windows. Opening it for writing also refuses a
  // read-only file and a directory of that name, and O_NOFOLLOW a link
  // standing as the memo's own name (ELOOP): the save would replace the
  // link, but it must not seem to have written what the link points at.
  State::Own& own = *s.own;
  own.mode = 0666 & ~current_umask();
  s.target = open_locked(s.path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW, LOCK_EX);
  if (!s.target.is_open()) {
    if (errno != ENOENT) detail::throw_create(s.full, errno);
  } else {
    struct stat st {};
    if (FILE_OP(-1, ::fstat(fd_of(s.target), &st)) != 0) detail::throw_create(s.full, errno);
    if (S_ISDIR(st.st_mode)) detail::throw_create(s.full, EISDIR);
    if (!S_ISREG(st.st_mode)) detail::throw_create(s.full, EINVAL);
    // A file with a second name may be one elsewhere (planted as a hard
    // link): it is not replaced, and its owner and mode pass to nothing.
    if (st.st_nlink > 1) detail::throw_create(s.full, EMLINK);
    // A file nobody may write is read-only, also for a process that could
    // write it anyway (root), as a read-only file is on Windows.
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) detail::throw_create(s.full, EACCES);
    own.mode = st.st_mode & 0777;
    own.keep_owner = true;
    own.owner = st.st_uid;
    own.group = st.st_gid;
  }
  const std::size_t slash = s.path.rfind('/');
  s.temp_file = detail::create_temp_file(s.full, s.path.substr(0, slash + 1),
                                         std::string_view(s.path).substr(slash + 1), s.temp);
}

void FileReplacement::commit(const std::function<void()>& last_check) {
  State& s = *state_;
  const State::Own& own = *s.own;
  const int fd = fd_of(s.temp_file);
  // The owner and group first: a change of owner clears the set-user-ID
  // bits, and the mode comes after it. A process that may not give the file
  // away (not root), or whose system cannot name that owner, keeps what it
  // may: the group alone, or neither.
  if (own.keep_owner && FILE_OP(-1, ::fchown(fd, own.owner, own.group)) != 0) {
    if (errno != EPERM && errno != EINVAL) detail::throw_create(s.full, errno);
    if (FILE_OP(-1, ::fchown(fd, static_cast<uid_t>(-1), own.group)) != 0 && errno != EPERM && errno != EINVAL) {
      detail::throw_create(s.full, errno);
    }
  }
  if (FILE_OP(-1, ::fchmod(fd, own.mode)) != 0) detail::throw_create(s.full, errno);
  // The contents must be on disk before the name points at them, or a crash
  // could leave an empty memo where the old one stood.
  if (FILE_OP(-1, ::fsync(fd)) != 0) throw base::WriteError();
  // The descriptor is gone even when closing it reports a failure.
  const bool closed = s.temp_file.close();
  if (!FILE_OP(false, closed)) throw base::WriteError();
  // The last moment at which the caller can still call the save off: what
  // it throws leaves the target as it was, and the destructor removes the
  // new file.
  if (last_check) last_check();
  // rename() never follows a link standing as the new name: a link planted
  // after the target was opened is replaced, not written through.
  if (FILE_OP(-1, ::rename(s.temp.c_str(), s.path.c_str())) != 0) detail::throw_create(s.full, errno);
  s.committed = true;
  // Make the rename itself durable. A file system that cannot flush a
  // directory still has the new contents in place, so failure is ignored.
  const std::size_t slash = s.path.rfind('/');
  const int dir = ::open(s.path.substr(0, slash + 1).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    FILE_OP(-1, ::fsync(dir));
    ::close(dir);
  }
}

}  // namespace host
