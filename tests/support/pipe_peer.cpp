// The Windows counterpart of fcgi_tool run: serves one CGI request through
// the program's FastCGI mode as IIS would start it, with the server end of a
// named pipe as its standard input and no standard output.
//
//   pipe_peer run PROGRAM
//       Creates a named pipe, starts PROGRAM on it, sends this process's
//       environment as PARAMS and its standard input as STDIN, writes the
//       STDOUT stream to standard output and the STDERR stream (the failure
//       log) to standard error; then checks that a second
//       connection is served, signals the shutdown event IIS would signal
//       (named in _FCGI_SHUTDOWN_EVENT_) and exits with the program's exit
//       code. The program's own environment holds only what is not a request
//       value (ZORVAN_*, the system's variables, Wine's).
//   pipe_peer cgi PROGRAM
//       Runs PROGRAM as a CGI program whose standard input is an anonymous
//       pipe (as IIS gives a CGI program its body), fed with this process's
//       standard input; exits with its exit code. An anonymous pipe is the
//       server end of a named pipe too, but a connected one: a CGI run.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "tests/support/fastcgi.h"

namespace {

using namespace fcgi_test;

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i], b = prefix[i];
    if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 32);
    if (a != b) return false;
  }
  return true;
}

bool kept_for_program(std::string_view entry) {
  for (std::string_view p : {"ZORVAN_", "PATH=", "SYSTEMROOT=", "WINDIR=", "TEMP=", "TMP=", "COMSPEC=", "USERPROFILE=",
                             "SYSTEMDRIVE=", "WINE"}) {
    if (starts_with_ci(entry, p)) return true;
  }
  return false;
}

std::string read_all(HANDLE h) {
  std::string s;
  char buffer[1 << 16];
  DWORD n = 0;
  while (h != INVALID_HANDLE_VALUE && h != nullptr && ::ReadFile(h, buffer, sizeof buffer, &n, nullptr) && n > 0) {
    s.append(buffer, n);
  }
  return s;
}

void write_all(HANDLE h, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD n = 0;
    if (!::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr) || n == 0) return;
    bytes.remove_prefix(n);
  }
}

// One exchange on a new client connection: everything the program writes
// until it closes its end.
std::string talk(const std::string& pipe_name, const std::string& bytes) {
  HANDLE c = INVALID_HANDLE_VALUE;
  for (int i = 0; i < 500 && c == INVALID_HANDLE_VALUE; ++i) {
    c = ::CreateFileA(pipe_name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (c == INVALID_HANDLE_VALUE) {
      if (::GetLastError() == ERROR_PIPE_BUSY) ::WaitNamedPipeA(pipe_name.c_str(), 100);
      else ::Sleep(10);
    }
  }
  if (c == INVALID_HANDLE_VALUE) return "(no connection)";
  write_all(c, bytes);
  std::string answer;
  char buffer[1 << 16];
  DWORD n = 0;
  // The answer ends with END_REQUEST; then the program disconnects.
  while (!has_end(answer, 1) && !has_end(answer, 2) && ::ReadFile(c, buffer, sizeof buffer, &n, nullptr) && n > 0) {
    answer.append(buffer, n);
  }
  ::CloseHandle(c);
  return answer;
}

std::string windows_name(std::string program) {
  if (!program.empty() && program[0] == '/') {  // a Unix name under Wine: drive Z: is the root
    for (char& ch : program) ch = ch == '/' ? '\\' : ch;
    program = "Z:" + program;
  }
  return program;
}

int run_cgi(const char* program_arg) {
  std::string program = windows_name(program_arg);
  std::string body = read_all(::GetStdHandle(STD_INPUT_HANDLE));
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, &inherit, 0)) return 70;
  ::SetHandleInformation(write_end, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = read_end;
  si.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  std::string command = "\"" + program + "\"";
  if (!::CreateProcessA(program.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    std::fprintf(stderr, "pipe_peer: cannot start %s (%lu)\n", program.c_str(), ::GetLastError());
    return 70;
  }
  ::CloseHandle(read_end);
  write_all(write_end, body);
  ::CloseHandle(write_end);
  ::WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 70;
  ::GetExitCodeProcess(pi.hProcess, &code);
  return static_cast<int>(code);
}

int run(const char* program_arg) {
  std::string program = windows_name(program_arg);
  std::string body = read_all(::GetStdHandle(STD_INPUT_HANDLE));

  std::string pipe_name = "\\\\.\\pipe\\zorvan-fcgi-" + std::to_string(::GetCurrentProcessId());
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE listener = ::CreateNamedPipeA(pipe_name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 1 << 16, 1 << 16, 0, &inherit);
  HANDLE shutdown = ::CreateEventA(&inherit, TRUE, FALSE, nullptr);
  if (listener == INVALID_HANDLE_VALUE || shutdown == nullptr) {
    std::fprintf(stderr, "pipe_peer: cannot create the pipe\n");
    return 70;
  }

  Vars params;
  std::string block;
  char* env = ::GetEnvironmentStringsA();
  for (char* e = env; *e != '\0'; e += std::strlen(e) + 1) {
    std::string_view entry(e);
    if (entry.empty() || entry[0] == '=') continue;
    if (kept_for_program(entry)) block.append(entry).push_back('\0');
    std::size_t eq = entry.find('=');
    if (eq != std::string_view::npos) params.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  ::FreeEnvironmentStringsA(env);
  block += "_FCGI_SHUTDOWN_EVENT_=" + std::to_string(reinterpret_cast<std::uintptr_t>(shutdown));
  block.push_back('\0');
  block.push_back('\0');

  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = listener;
  si.hStdOutput = INVALID_HANDLE_VALUE;
  si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  std::string command = "\"" + program + "\"";
  if (!::CreateProcessA(program.c_str(), command.data(), nullptr, nullptr, TRUE, 0, block.data(), nullptr, &si, &pi)) {
    std::fprintf(stderr, "pipe_peer: cannot start %s (%lu)\n", program.c_str(), ::GetLastError());
    return 70;
  }
  ::CloseHandle(pi.hThread);
  // The program holds the listener now; without this copy, a program that
  // ends breaks the pipe instead of leaving a client waiting.
  ::CloseHandle(listener);

  auto finish = [&](const char* why) {
    if (why != nullptr) std::fprintf(stderr, "pipe_peer: %s\n", why);
    ::SetEvent(shutdown);
    if (::WaitForSingleObject(pi.hProcess, 30000) != WAIT_OBJECT_0) {
      std::fprintf(stderr, "pipe_peer: the program did not stop\n");
      ::TerminateProcess(pi.hProcess, 70);
      return 70;
    }
    DWORD code = 70;
    ::GetExitCodeProcess(pi.hProcess, &code);
    return why != nullptr && code == 0 ? 70 : static_cast<int>(code);
  };

  std::string answer = talk(pipe_name, request(1, params, body));
  std::string_view rest;
  std::vector<Record> records = parse(answer, &rest);
  bool ended = false;
  for (const Record& r : records) {
    if (r.type == STDOUT && r.id == 1) write_all(::GetStdHandle(STD_OUTPUT_HANDLE), r.content);
    if (r.type == STDERR && r.id == 1) write_all(::GetStdHandle(STD_ERROR_HANDLE), r.content);
    if (r.type == END_REQUEST && r.id == 1) ended = r.content == end_body(0, REQUEST_COMPLETE);
  }
  if (!ended || !rest.empty()) {
    DWORD code = 0;
    if (::WaitForSingleObject(pi.hProcess, 0) == WAIT_OBJECT_0 && ::GetExitCodeProcess(pi.hProcess, &code)) {
      return static_cast<int>(code);  // it could not start: pass its code on
    }
    return finish("no complete answer");
  }
  const std::string next = talk(pipe_name, request(2, {}, ""));
  if (next != record(STDOUT, 2, "") + record(END_REQUEST, 2, end_body(0, REQUEST_COMPLETE))) {
    std::string seen;
    for (char ch : next.substr(0, 64)) seen += " " + std::to_string(static_cast<unsigned char>(ch));
    std::fprintf(stderr, "pipe_peer: the next connection got %zu bytes:%s\n", next.size(), seen.c_str());
    return finish("the next connection was not served as expected");
  }
  return finish(nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "run") return run(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "cgi") return run_cgi(argv[2]);
  std::fprintf(stderr, "usage: pipe_peer run|cgi PROGRAM\n");
  return 2;
}
