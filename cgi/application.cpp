// One run of the program: request, dispatch, response, server-error page.

#include "cgi/application.h"

#include <cstring>

#include "cgi/failure_log.h"
#include "host/host.h"

namespace cgi {

namespace {

class StandardInput final : public Input {
 public:
  std::size_t read(std::span<char> buffer) override { return host::read_input(buffer); }
  bool server_gave_up() override { return host::server_gave_up(); }
};

// Standard output with a buffer, so that a small answer leaves in one
// write and a large one in large pieces.
class StandardOutput final : public Output {
 public:
  void write(std::string_view bytes) override {
    if (bytes.size() > sizeof buffer_ - used_) {
      flush();
      if (bytes.size() >= sizeof buffer_) {
        host::write_output(bytes);
        return;
      }
    }
    std::memcpy(buffer_ + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
  }
  void flush() override {
    std::size_t n = used_;
    used_ = 0;  // what could not be written is dropped, not written twice
    host::write_output({buffer_, n});
  }
  std::uint64_t write_file(const host::InputFile& file, std::uint64_t offset, std::uint64_t length) override {
    // A range that fits in the buffer joins it, so that a small answer
    // still leaves in one write; a larger one follows what the buffer
    // holds, moved by the kernel where the output allows it.
    if (length <= sizeof buffer_ - used_) return Output::write_file(file, offset, length);
    flush();
    return host::write_file_to_output(file, offset, length);
  }
  void log_line(std::string_view line) noexcept override { host::write_error(line); }

 private:
  char buffer_[1 << 16];
  std::size_t used_ = 0;
};

}  // namespace

// The slot a name is looked for first: its size and its first, middle and
// last letters, case folded (on Windows names ignore it). Collisions only
// cost a step to the next slot.
std::size_t ProcessEnvironment::slot_of(std::string_view name) noexcept {
  const auto letter = [&](std::size_t i) { return static_cast<std::size_t>(static_cast<unsigned char>(name[i]) | 0x20); };
  const std::size_t n = name.size();
  return (n * 7 + letter(0) * 3 + letter(n / 2) * 5 + letter(n - 1)) % kSlots;
}

ProcessEnvironment::ProcessEnvironment(std::initializer_list<std::span<const std::string_view>> lists) noexcept {
  std::size_t names = 0;
  for (std::span<const std::string_view> list : lists) {
    for (std::string_view name : list) {
      if (name.empty() || names == kMostNames) continue;
      std::size_t i = slot_of(name);
      while (!slots_[i].name.empty() && !host::same_environment_name(slots_[i].name, name)) i = (i + 1) % kSlots;
      if (slots_[i].name.empty()) {
        slots_[i] = {name, nullptr};
        ++names;
      }
    }
  }
  if (names == 0) return;
  // The first of two equal names wins, as a lookup in the environment finds it.
  host::visit_environment([this](std::string_view name, const char* value) {
    if (name.empty()) return;
    for (std::size_t i = slot_of(name); !slots_[i].name.empty(); i = (i + 1) % kSlots) {
      if (host::same_environment_name(slots_[i].name, name)) {
        if (slots_[i].value == nullptr) slots_[i].value = value;
        return;
      }
    }
  });
}

const ProcessEnvironment::Slot* ProcessEnvironment::find(std::string_view name) const noexcept {
  if (name.empty()) return nullptr;
  for (std::size_t i = slot_of(name); !slots_[i].name.empty(); i = (i + 1) % kSlots) {
    if (host::same_environment_name(slots_[i].name, name)) return &slots_[i];
  }
  return nullptr;
}

std::string_view ProcessEnvironment::get(std::string_view name) const {
  if (const Slot* slot = find(name)) return slot->value == nullptr ? std::string_view() : std::string_view(slot->value);
  return host::environment(std::string(name).c_str());
}

std::string server_error_page(std::string_view class_name, std::string_view message) {
  std::string page = "<html><title>Internal Server Error 500</title>\r\n<h1>Internal Server Error 500</h1><hr>\r\nException: ";
  page += class_name;
  page += "<br>\r\nMessage: ";
  page += message;
  page += "<br></html>\r\n";
  std::string out = "Status: 500 ";
  out += message;
  out += "\r\nContent-Type: text/html\r\nContent-Length: ";
  out += std::to_string(page.size());
  out += "\r\n\r\n";
  out += page;
  return out;
}

void handle_request(const Environment& env, Input& input, Output& output, const ModuleFactory& make_module) {
  const FailureLog log(output);
  try {
    Request request(env, input, log);
    Response response;
    std::unique_ptr<WebModule> module = make_module();
    if (module->dispatch(request, response) && !response.sent()) response.send(output, request.protocol());
    output.flush();
  } catch (const std::exception& e) {
    // Only the program's own failures get here (memory, output), never a
    // caller's text: the message may stand in the status line.
    // The answer that could not be delivered is the caller's loss (a
    // client that went away), not a failure of the program.
    if (dynamic_cast<const base::WriteError*>(&e) == nullptr) log.write("request", base::message_of(e));
    try {
      output.write(server_error_page(base::class_name_of(e), base::message_of(e)));
      output.flush();
    } catch (const std::exception&) {
      // The answer cannot be delivered at all; the run still ends normally.
    }
  }
}

int run(const Environment& env, const ModuleFactory& make_module, const StartUp& start_up) {
  try {
    host::start();
    if (start_up != nullptr) start_up();
  } catch (const std::exception& e) {
    report_start_up_failure(e);
    return 1;
  }
  StandardInput input;
  StandardOutput output;
  handle_request(env, input, output, make_module);
  return 0;
}

}  // namespace cgi
