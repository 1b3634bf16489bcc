// Directories a setting names, on POSIX: whether one is reached through a
// trusted path (the walk from the root down to it, every symbolic link
// followed and checked on the way, as OpenSSH checks the path to a key file
// with StrictModes), and whether it can serve at all.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string>

#include "host/host.h"
#include "host/names.h"
#include "host/system.h"

namespace host {

namespace {

// As many links as the kernel follows in one lookup before ELOOP.
constexpr int kMaxLinks = 40;

// The components of an absolute or relative path, "." left out: the walk's
// steps still to take.
std::deque<std::string> steps_of(std::string_view path) {
  std::deque<std::string> steps;
  for (std::string_view part : names::components(path, names::is_slash)) {
    if (part != ".") steps.emplace_back(part);
  }
  return steps;
}

std::string shown(const std::string& path) { return path.empty() ? "/" : path; }

// Why an entry met on the way cannot be trusted: it belongs to another
// user than root and the program's own; empty when it can.
std::string owner_problem(const std::string& path, const struct stat& st) {
  if (st.st_uid == 0 || st.st_uid == ::geteuid()) return {};
  return shown(path) + " belongs to another user (" + std::to_string(st.st_uid) + ")";
}

}  // namespace

TrustedDirectory trusted_directory(const Drives& drives, std::string_view directory) {
  TrustedDirectory result;
  const std::optional<std::string> place = detail::place_of(drives, directory);
  if (!place) {
    result.why = "it lies nowhere on this host";
    return result;
  }
  std::deque<std::string> todo = steps_of(*place);
  std::string path;  // the directory reached so far, every link resolved ("" is the root)
  struct stat here {};
  if (::lstat("/", &here) != 0) {
    result.why = "/: " + detail::system_text(errno);
    return result;
  }
  if (std::string problem = owner_problem(path, here); !problem.empty()) {
    result.why = std::move(problem);
    return result;
  }
  int links = 0;
  while (!todo.empty()) {
    std::string name = std::move(todo.front());
    todo.pop_front();
    if (name == "..") {
      path = path.substr(0, path.rfind('/'));
      if (::lstat(shown(path).c_str(), &here) != 0) {
        result.why = shown(path) + ": " + detail::system_text(errno);
        return result;
      }
      continue;
    }
    const std::string next = path + "/" + name;
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) {
      result.why = next + ": " + detail::system_text(errno);
      return result;
    }
    if (std::string problem = owner_problem(next, st); !problem.empty()) {
      result.why = std::move(problem);
      return result;
    }
    // A directory others may write lets them replace what lies in it,
    // unless the sticky bit keeps them to their own entries and this one
    // is not theirs (its owner was checked above).
    if ((here.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (here.st_mode & S_ISVTX) == 0) {
      result.why = shown(path) + " may be written by group or others";
      return result;
    }
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) {
        result.why = next + ": " + detail::system_text(ELOOP);
        return result;
      }
      std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
      const ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
      if (n < 0) {
        result.why = next + ": " + detail::system_text(errno);
        return result;
      }
      target.resize(static_cast<std::size_t>(n));
      std::deque<std::string> parts = steps_of(target);
      todo.insert(todo.begin(), parts.begin(), parts.end());
      if (!target.empty() && target.front() == '/') {
        path.clear();
        ::lstat("/", &here);
      }
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      result.why = next + " is not a directory";
      return result;
    }
    path = next;
    here = st;
  }
  result.place = shown(path);
  return result;
}

std::optional<std::string> directory_unusable(const Drives& drives, std::string_view name, bool write) {
  std::optional<std::string> place = detail::place_of(drives, name);
  if (!place) return std::string(name) + ": " + detail::system_text(ENOENT);
  while (place->size() > 1 && place->back() == '/') place->pop_back();
  struct stat st {};
  if (::stat(place->c_str(), &st) != 0) return *place + ": " + detail::system_text(errno);
  if (!S_ISDIR(st.st_mode)) return *place + ": " + detail::system_text(ENOTDIR);
  if (::access(place->c_str(), R_OK | X_OK | (write ? W_OK : 0)) != 0) {
    return *place + ": " + detail::system_text(errno);
  }
  return std::nullopt;
}

}  // namespace host
