// The host layer's code that is the same on every host: the fault seam for
// tests, the environment, the checks every file name goes through, the
// messages of failed opens and creates, the buffered reading of a file, the
// names of a save's new files, and the writing of new contents. Each host's
// own calls stand behind system.h.

#include <algorithm>
#include <cstdlib>

#include "base/ascii.h"
#include "base/file_message.h"
#include "host/faults.h"
#include "host/files.h"
#include "host/host.h"
#include "host/names.h"

namespace host {

// ---------------------------------------------------------------- faults

namespace {

#ifdef ZORVAN_FAULTS
int fault_countdown = 0;
int fault_error = 0;
int fault_calls = 0;
int fault_repeats = 0;
bool skip_checks = false;
#endif

// The most one read of a file takes into its buffer.
constexpr std::size_t kReadChunk = 1 << 18;

// How often a save draws a new name when the one it drew is taken.
constexpr int kNameAttempts = 100;

}  // namespace

#ifdef ZORVAN_FAULTS
namespace faults {
void fail_nth(int n, int error, int times) {
  fault_countdown = n;
  fault_repeats = times > 1 ? times - 1 : 0;
  fault_error = error;
}
int calls() { return fault_calls; }
void reset() {
  fault_countdown = 0;
  fault_repeats = 0;
  fault_calls = 0;
}
void skip_own_checks(bool on) { skip_checks = on; }
}  // namespace faults

bool detail::fault_injected() noexcept {
  ++fault_calls;
  if (fault_countdown > 0 && --fault_countdown == 0) {
    set_fault_error(fault_error);
    if (fault_repeats > 0) {
      --fault_repeats;
      fault_countdown = 1;
    }
    return true;
  }
  return false;
}

bool detail::own_checks_skipped() noexcept { return skip_checks; }
#else
bool detail::fault_injected() noexcept { return false; }
bool detail::own_checks_skipped() noexcept { return false; }
#endif

// ---------------------------------------------------------------- errors

void detail::throw_open(std::string_view full, Code code) {
  throw base::OpenError(base::file_message("open", full, system_text(code)), means_not_found(code));
}

void detail::throw_create(std::string_view full, Code code) {
  throw base::CreateError(base::file_message("create", full, system_text(code)));
}

std::string access_denied_text() { return detail::system_text(detail::access_denied_code()); }

// ---------------------------------------------------------------- process

std::string_view environment(const char* name) noexcept {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string_view() : std::string_view(value);
}

// ---------------------------------------------------------------- names

bool name_starts_with(std::string_view name, std::string_view prefix) noexcept {
  if constexpr (detail::kNamesIgnoreCase) return base::ascii::starts_with_ignoring_case(name, prefix);
  return name.starts_with(prefix);
}

bool detail::same_component(std::string_view a, std::string_view b) noexcept {
  if constexpr (kNamesIgnoreCase) return base::ascii::equal_ignoring_case(a, b);
  return a == b;
}

bool detail::unusable_name(std::string_view name, std::string_view full) noexcept {
  return name.find('\0') != std::string_view::npos || (names::is_invalid(full) && !own_checks_skipped());
}

bool lies_below(std::string_view name, std::string_view root) {
  if (name.find('\0') != std::string_view::npos) return false;
  const std::string full_root = full_name(root);
  const std::string full = full_name(name);
  if (names::is_invalid(full)) return false;
  return full.size() > full_root.size() && name_starts_with(full, full_root);
}

// ---------------------------------------------------------------- reading

InputFile::InputFile(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
InputFile::InputFile(InputFile&&) noexcept = default;
InputFile& InputFile::operator=(InputFile&&) noexcept = default;
InputFile::~InputFile() = default;

std::uint64_t InputFile::size() const noexcept { return state_->size; }

std::string_view InputFile::read(std::uint64_t offset) const {
  State& s = *state_;
  if (offset >= s.size) return {};
  // What the buffer holds already (the whole file, when it came in one
  // piece) is handed out again without a system call.
  if (offset >= s.buffer_offset && offset - s.buffer_offset < s.buffer_length) {
    const std::size_t at = static_cast<std::size_t>(offset - s.buffer_offset);
    return {s.buffer.get() + at, s.buffer_length - at};
  }
  if (!s.buffer) {
    s.capacity = static_cast<std::size_t>(std::min<std::uint64_t>(s.size, kReadChunk));
    s.buffer = std::make_unique_for_overwrite<char[]>(s.capacity);
  }
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(s.capacity, s.size - offset));
  s.buffer_length = 0;  // nothing to hand out again should the read fail
  const std::size_t n = s.file.read_at(s.buffer.get(), want, offset);
  s.buffer_offset = offset;
  s.buffer_length = n;  // none: the file has become shorter and ends here
  return {s.buffer.get(), n};
}

std::uint64_t copy_range(const InputFile& file, std::uint64_t offset, std::uint64_t length,
                         const std::function<void(std::string_view)>& write) {
  std::uint64_t done = 0;
  while (done < length) {
    std::string_view piece = file.read(offset + done);
    if (piece.empty()) break;
    if (piece.size() > length - done) piece = piece.substr(0, static_cast<std::size_t>(length - done));
    write(piece);
    done += piece.size();
  }
  return done;
}

// ---------------------------------------------------------------- saving

detail::File detail::create_temp_file(std::string_view full, const std::string& directory,
                                      std::string_view target_name, std::string& temp_name) {
  // The new file lives beside the target, so that the rename stays on one
  // file system. Its name holds random bytes and it is created exclusively:
  // no name planted in the directory can stand in its way for long, and
  // none can send its bytes elsewhere.
  const std::string prefix = names::temp_name_prefix(target_name);
  remove_stale_temps(directory, prefix);
  for (int attempt = 1;; ++attempt) {
    unsigned char bytes[names::kTempRandomBytes];
    if (!random_bytes(bytes, sizeof bytes)) throw_create(full, last_error());
    std::string name = directory + prefix;
    names::append_hex(name, bytes, sizeof bytes);
    name += names::kTempSuffix;
    File file = create_exclusive(name);
    if (file.is_open()) {
      temp_name = std::move(name);
      return file;
    }
    const Code code = last_error();
    if (!means_exists(code) || attempt >= kNameAttempts) throw_create(full, code);
  }
}

FileReplacement::FileReplacement(FileReplacement&&) noexcept = default;
FileReplacement& FileReplacement::operator=(FileReplacement&&) noexcept = default;
FileReplacement::~FileReplacement() = default;

void FileReplacement::write(std::string_view bytes) {
  // Callers write in large pieces (a whole memo, or joined slices of it), so
  // each goes straight to the file.
  state_->temp_file.write_all(bytes);
}

// ---------------------------------------------------------------- existence

bool file_exists(const Drives& drives, std::string_view name) {
  // A wildcard is not a pattern here: no file bears a name holding one.
  if (name.empty() || names::is_separator(name.back()) || name.find_first_of("*?") != std::string_view::npos) {
    return false;
  }
  return detail::file_exists_on_disk(drives, name);
}

}  // namespace host
