// The memo directories the operator allows: the list, the check, and the
// lines the confinement leaves on standard error.

#include "memo/allowed_directories.h"

#include "base/error.h"
#include "base/file_message.h"
#include "base/item_list.h"
#include "base/line_prefix.h"
#include "host/host.h"

namespace memo {

namespace {

// Each line goes out in one call to host::write_error: base::kLinePrefix, the text, then a
// newline, so a caller passes the text alone.
void say(const std::string& line) noexcept { host::write_error(std::string(base::kLinePrefix) + line + "\n"); }

}  // namespace

// listed_ is decided from the raw list before it is split, so a list such as ";" still counts as
// listed while yielding no directories, and check() then refuses every name.
AllowedDirectories::AllowedDirectories(std::string_view list) : listed_(!list.empty()) {
  while (!list.empty()) {
    const std::string_view item = base::next_item(list, ';');
    // Empty items from ";;" or a trailing ";" are dropped here, so "a;;b;" gives the two
    // directories "a" and "b".
    if (!item.empty()) directories_.emplace_back(item);
  }
}

// The list is split by the plain constructor first, then each directory is kept or left out by
// host::trusted_directory's answer.
AllowedDirectories AllowedDirectories::trusted(const host::Drives& drives, std::string_view list) {
  AllowedDirectories listed(list);
  AllowedDirectories allowed;
  // listed_ is carried over, so a list whose every directory was left out still counts as listed
  // and check() still applies to every name.
  allowed.listed_ = listed.listed_;
  for (std::string& directory : listed.directories_) {
    host::TrustedDirectory trusted = host::trusted_directory(drives, directory);
    // An empty place means the directory was not reached through a trusted path; it keeps its
    // listed spelling beside the reason.
    if (trusted.place.empty()) {
      allowed.left_out_.push_back({std::move(directory), std::move(trusted.why)});
    } else {
      // directories_ and places_ grow together, so the same index names one directory in its
      // listed spelling and in its resolved place.
      allowed.directories_.push_back(std::move(directory));
      allowed.places_.push_back(std::move(trusted.place));
    }
  }
  return allowed;
}

// The comparison uses the listed spellings in directories_, not the resolved places_ given to the
// kernel.
bool AllowedDirectories::inside(const host::Drives& drives, std::string_view name) const {
  return host::lies_inside(drives, name, directories_);
}

void AllowedDirectories::check(const host::Drives& drives, std::string_view name, Use use) const {
  // With no list every name passes; otherwise the refusal names the full name and is worded "open"
  // for a load and "create" for a save.
  if (!listed_ || inside(drives, name)) return;
  const std::string message = base::file_message(use == Use::load ? "open" : "create", host::full_name(name),
                                                 host::access_denied_text());
  if (use == Use::load) throw base::OpenError(message);
  throw base::CreateError(message);
}

void confine(const host::Drives& drives, const AllowedDirectories& allowed, std::string_view readable) {
  // With no list, nothing is reported and no kernel confinement is set up.
  if (!allowed.listed()) return;
  for (const AllowedDirectories::LeftOut& left_out : allowed.left_out()) {
    say("the memo directory " + left_out.directory + " is left out: " + left_out.why);
  }
  host::Confinement rules;
  // confined_places() gives the resolved places when trusted() filled them, else the directories
  // as listed; `readable` is the only read-only entry.
  rules.read_write = allowed.confined_places();
  rules.read_only.emplace_back(readable);
  const host::Confined confined = host::confine(drives, rules);
  // A kernel without confinement is reported, not thrown, and start-up goes on with only check()
  // holding memo files.
  if (confined.held == host::Confined::Held::not_this_kernel) {
    say(confined.why_not + "; the memo directories are held by the program's own check alone");
  }
  // A read-only directory left out (the balance sheets are often not there
  // at all) grants nothing, and needs no word.
  for (const host::LeftOut& left_out : confined.left_out) {
    if (left_out.read_only) continue;
    // An empty place means the directory maps to nowhere on this host; otherwise the place it
    // resolved to is named with the reason.
    if (left_out.place.empty()) {
      say("the memo directory " + left_out.directory +
          " lies nowhere on this host and is left out of the confinement");
    } else {
      say("the memo directory " + left_out.place + " is left out of the confinement: " + left_out.reason);
    }
  }
}

}  // namespace memo
