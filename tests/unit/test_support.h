// What the unit tests share: bytes printed with CR, LF and NUL made visible,
// exceptions described by type, class name and message, and small file
// helpers for fixtures. (The scratch drive of the POSIX file tests is in
// posix/scratch_drives.h.)
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cgi/fields.h"
#include "memo/memo.h"
#include "tests/support/visible.h"

namespace test {

// Bytes between double quotes, CR, LF, NUL and every other control or
// non-ASCII byte shown in angle brackets: "a<CR><LF>b<NUL><E3>".
using tests::visible;

inline std::string visible(const std::vector<std::string>& list) {
  std::string out = "{";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ", ";
    out += visible(list[i]);
  }
  out += "}";
  return out;
}

// An exception as a caller tells it apart: its C++ type, the class name the
// server-error page shows, and its message.
struct Raised {
  std::string type;
  std::string class_name;
  std::string message;
  bool operator==(const Raised&) const = default;
};

inline std::string type_of(const std::exception& e) {
  if (dynamic_cast<const cgi::DecodeError*>(&e)) return "DecodeError";
  if (dynamic_cast<const memo::NoDirectoryError*>(&e)) return "NoDirectoryError";
  if (dynamic_cast<const base::OpenError*>(&e)) return "OpenError";
  if (dynamic_cast<const base::CreateError*>(&e)) return "CreateError";
  if (dynamic_cast<const base::WriteError*>(&e)) return "WriteError";
  if (dynamic_cast<const base::ReadError*>(&e)) return "ReadError";
  if (dynamic_cast<const base::Error*>(&e)) return "Error";
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "bad_alloc";
  return "std::exception";
}

inline std::string visible(const std::optional<Raised>& r) {
  if (!r) return "(nothing raised)";
  return r->type + " " + r->class_name + ": " + visible(r->message);
}

// What `f` raises, or nothing.
template <class F>
std::optional<Raised> raised_by(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return Raised{type_of(e), base::class_name_of(e), base::message_of(e)};
  }
  return std::nullopt;
}

// The exceptions the host layer raises for a file, as the caller sees them.
inline Raised open_error(std::string_view full_name, std::string_view reason) {
  return {"OpenError", "EFOpenError",
          "Cannot open file \"" + std::string(full_name) + "\". " + std::string(reason)};
}
inline Raised create_error(std::string_view full_name, std::string_view reason) {
  return {"CreateError", "EFCreateError",
          "Cannot create file \"" + std::string(full_name) + "\". " + std::string(reason)};
}
inline Raised write_error() { return {"WriteError", "EWriteError", "Stream write error"}; }

// ---------------------------------------------------------------- files

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) ADD_FAILURE() << "cannot write fixture " << path;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The names in a directory, sorted.
inline std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

inline std::string visible(const std::set<std::string>& names) {
  return visible(std::vector<std::string>(names.begin(), names.end()));
}

}  // namespace test
