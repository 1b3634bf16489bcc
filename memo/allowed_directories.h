// The directories the operator allows memos in (ZORVAN_MEMO_DIRS): the check
// every memo file goes through before it is touched, and the confinement
// that has the kernel hold the process to the same directories.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/host.h"

namespace memo {

class AllowedDirectories {
 public:
  // Any directory: no list.
  AllowedDirectories() = default;

  // The directories of `list`, separated by ";" and each written as a file
  // name is; empty items are left out. An empty list allows any directory;
  // a list of empty items only (";") allows none.
  explicit AllowedDirectories(std::string_view list);

  // As above, but a directory counts only when a trusted path reaches it
  // on `drives` (host::trusted_directory): one that is not is left out, as
  // if it were not listed, and left_out() says why. The confinement is
  // given the directory each one resolved to, so that the kernel holds the
  // process to the directory this check found, whatever is put in a name's
  // place later.
  static AllowedDirectories trusted(const host::Drives& drives, std::string_view list);

  // A listed directory that does not count, and why.
  struct LeftOut {
    std::string directory;
    std::string why;
  };
  const std::vector<LeftOut>& left_out() const noexcept { return left_out_; }

  // Where the kernel is to hold memos: the resolved place of each trusted
  // directory, or each directory as listed.
  const std::vector<std::string>& confined_places() const noexcept {
    return places_.empty() ? directories_ : places_;
  }

  // Whether the operator listed directories at all.
  bool listed() const noexcept { return listed_; }

  const std::vector<std::string>& directories() const noexcept { return directories_; }

  // Whether memo file `name` lies inside one of the directories on
  // `drives`, compared as host::lies_inside() compares them. Never throws
  // but for lack of memory.
  bool inside(const host::Drives& drives, std::string_view name) const;

  // How a memo file is about to be used, which decides the message of a
  // refusal.
  enum class Use { load, save };

  // Refuses a memo file outside the directories, when they are listed,
  // touching nothing: throws OpenError (load) or CreateError (save) for
  // the full name, with the system's text for a denied access.
  void check(const host::Drives& drives, std::string_view name, Use use) const;

 private:
  bool listed_ = false;
  std::vector<std::string> directories_;
  std::vector<std::string> places_;
  std::vector<LeftOut> left_out_;
};

// Holds the process, before it reads any request, to the directories on
// `drives` when they are listed: memo files beneath them may be read, saved and replaced;
// files beneath `readable` (a directory, written as a file name is) read;
// nothing else opened (host::confine). A listed directory the confinement
// leaves out (missing, or lying nowhere on this host) gets a line on
// standard error, as does a kernel that offers no confinement. Does nothing
// when no directory is listed. Throws base::Error when the confinement
// cannot be set up (the caller reports a start-up failure).
void confine(const host::Drives& drives, const AllowedDirectories& allowed, std::string_view readable);

}  // namespace memo
