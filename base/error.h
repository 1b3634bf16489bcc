// The program's failures: an exception whose what() is the exact text the
// caller will see, and whose class name is what the server-error page shows.
// Every layer throws these; only the host layer turns system error codes
// into them.
#pragma once

#include <exception>
#include <new>
#include <string>
#include <utility>

namespace base {

class Error : public std::exception {
 public:
  Error(const char* class_name, std::string message) : class_name_(class_name), message_(std::move(message)) {}
  explicit Error(std::string message) : Error("Exception", std::move(message)) {}

  // The name the server-error page gives this kind of failure.
  const char* class_name() const noexcept { return class_name_; }

  // The whole message. what() is a C string and ends at a NUL byte, but a
  // file name in a message may hold one (a memo path with a NUL in it) and
  // is shown whole.
  const std::string& message() const noexcept { return message_; }

  const char* what() const noexcept override { return message_.c_str(); }

 private:
  const char* class_name_;
  std::string message_;
};

// A file could not be opened for reading: "Cannot open file \"<name>\". <reason>".
class OpenError : public Error {
 public:
  explicit OpenError(const std::string& message, bool not_found = false)
      : Error("EFOpenError", message), not_found_(not_found) {}

  // Whether the file, or a directory on its way, does not exist: a memo
  // nobody has saved yet, which the failure log leaves out.
  bool not_found() const noexcept { return not_found_; }

 private:
  bool not_found_;
};

// A file could not be created or replaced: "Cannot create file \"<name>\". <reason>".
class CreateError : public Error {
 public:
  explicit CreateError(const std::string& message) : Error("EFCreateError", message) {}
};

// Fewer bytes reached a file or stream than were written to it.
class WriteError : public Error {
 public:
  WriteError() : Error("EWriteError", "Stream write error") {}
};

// A file that was open for reading could not be read.
class ReadError : public Error {
 public:
  ReadError() : Error("EReadError", "Stream read error") {}
};

// The text that stands for std::bad_alloc wherever a message is shown.
inline constexpr const char* kOutOfMemoryText = "Out of memory";
inline constexpr const char* kOutOfMemoryClass = "EOutOfMemory";

// The message and the class name of any exception, as the answer shows them.
inline std::string message_of(const std::exception& e) {
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return kOutOfMemoryText;
  if (auto* error = dynamic_cast<const Error*>(&e)) return error->message();
  return e.what();
}
inline const char* class_name_of(const std::exception& e) {
  if (auto* error = dynamic_cast<const Error*>(&e)) return error->class_name();
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return kOutOfMemoryClass;
  return "Exception";
}

}  // namespace base
