// File names as the program sees them, independent of the host: the split of
// a name into components, the absolute form of a drive name, and what makes
// a name invalid. The POSIX host builds every absolute name with these; the
// Windows host uses them to check what the system hands back.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace host::names {

enum class Kind {
  drive,  // C:\Memos, c:/memos, C:rel
  unc,    // \\server\share\..., //server/...
  host,   // /srv/memos, memos/x (POSIX only)
};

inline bool is_separator(char c) noexcept { return c == '\\' || c == '/'; }
inline bool is_slash(char c) noexcept { return c == '/'; }

// The components of `name`, in order: the text between separators, runs of
// separators counting as one, so that none is empty. `separates` says which
// bytes separate: both slashes for a name as the program sees it, "/" alone
// for a path the POSIX system gives back, where "\" is a byte like any
// other. Every split of a name into its components goes through it.
std::vector<std::string_view> components(std::string_view name, bool (*separates)(char) noexcept = is_separator);

Kind kind_of(std::string_view name) noexcept;

// A name split into its components: runs of separators count as one, "."
// is dropped and ".." takes away the component before it (never above the
// root). `trailing_separator` tells whether the name ended in a separator.
struct Components {
  std::vector<std::string_view> parts;
  bool trailing_separator = false;
};
Components fold(std::string_view relative_part);

// The absolute form of a drive name: the drive as given, a backslash, the
// folded components joined by backslashes; every component but the last
// loses one trailing full stop, the last all its trailing full stops and
// blanks. "C:/Memos.//x/../7890.rtf" gives "C:\Memos\7890.rtf".
std::string full_drive_name(std::string_view name);

// The absolute form of a UNC name: two backslashes, the server and the share
// as given (the root, which ".." never climbs over), and the folded
// components below them, all joined by backslashes.
std::string full_unc_name(std::string_view name);

// The absolute form of a host name: resolved against `current_directory`
// (itself absolute, written with "/") when it does not begin with a
// separator, folded, and written with "/".
std::string full_host_name(std::string_view name, std::string_view current_directory);

// Whether an absolute name cannot name a file: it holds a NUL byte, or a "."
// or ".." component (as "C:\...\x" gives "C:\..\x").
bool is_invalid(std::string_view full_name) noexcept;

// The new file a save writes beside its target is named ".<name>.<random>.tmp":
// the target's own name, kTempRandomBytes random bytes as lower-case
// hexadecimal digits, and ".tmp". The full stop first keeps it out of
// listings and from ever being a memo's name; the target's name in it lets a
// later save of the same target find it when a process killed outright left
// it behind, and only that target: another target's new files never match,
// however long the names. A name too long to be written out whole in a name
// of 255 bytes stands as its first bytes, "~" and the SHA-256 of the whole
// name (so that two names with the same beginning still differ).
inline constexpr std::size_t kTempRandomBytes = 8;
inline constexpr std::string_view kTempSuffix = ".tmp";

// ".<name>." for the target whose own name is `base`: the whole name when
// it has at most kTempWholeName bytes, otherwise its first kTempNameStart
// bytes, "~" and 64 hexadecimal digits of its SHA-256. Either way the new
// file's name has at most 255 bytes, and a prefix of the second form is
// longer than any of the first, so the two never meet.
inline constexpr std::size_t kTempWholeName = 160;
inline constexpr std::size_t kTempNameStart = 100;
std::string temp_name_prefix(std::string_view base);

// Appends `size` bytes to `out` as lower-case hexadecimal digits.
void append_hex(std::string& out, const unsigned char* bytes, std::size_t size);

// Whether `name`, found in a target's directory, is the name of a new file of
// a save of that target (`prefix` from temp_name_prefix): the prefix, the
// random part or the "<process>-<n>" that earlier versions wrote there, and
// ".tmp". Nothing else is ever taken for one.
bool is_temp_name(std::string_view name, std::string_view prefix) noexcept;

}  // namespace host::names
