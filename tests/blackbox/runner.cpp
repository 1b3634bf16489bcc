// The black-box runner: sets up a row's files, starts the program with the
// row's environment and standard input, waits for it with a time limit, and
// compares standard output, exit code and files. The contract with the
// environment (runner prefix, host, drive root) is described in runner.h.

#include "runner.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

#include "tests/support/launch.h"
#include "tests/support/visible.h"

namespace fs = std::filesystem;

namespace blackbox {

namespace {

// ---------------------------------------------------------------- settings

std::string program_path;

// Splits on runs of whitespace, so "a  b\tc" gives {"a", "b", "c"}; an unset variable (null) gives
// no words at all.
std::vector<std::string> split_blanks(const char* text) {
  std::vector<std::string> words;
  std::istringstream in(text == nullptr ? "" : text);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// Each field keeps its default unless its variable is set to exactly the value the constructor
// tests for.
struct Config {
  std::vector<std::string> prefix = split_blanks(std::getenv("ZORVAN_RUNNER"));
  std::vector<std::string> pass_env = split_blanks(std::getenv("ZORVAN_RUNNER_ENV"));
  bool retry = false;  // the prefix now and then fails to start the program
  Host host = Host::posix;
  bool fastcgi = false;
  bool stdout_pipe = false;  // standard output a pipe rather than a file
  std::string drive_root;  // empty: a fresh one per row
  double timeout = 30;

  // Only exact values switch an option: "windows", "fastcgi", "1" and "pipe". Any other spelling,
  // such as "Windows" or "true", leaves the default in place.
  Config() {
    const char* h = std::getenv("ZORVAN_TEST_HOST");
    if (h != nullptr && std::string(h) == "windows") host = Host::windows;
    const char* m = std::getenv("ZORVAN_TEST_MODE");
    fastcgi = m != nullptr && std::string(m) == "fastcgi";
    const char* r = std::getenv("ZORVAN_RUNNER_RETRY");
    retry = r != nullptr && std::string(r) == "1";
    const char* o = std::getenv("ZORVAN_TEST_STDOUT");
    stdout_pipe = o != nullptr && std::string(o) == "pipe";
    // An empty value counts as unset. A relative root is resolved against the runner's own current
    // directory, because the program later runs inside the sandbox's directory and a relative path
    // would mean something else there.
    if (const char* d = std::getenv("ZORVAN_TEST_DRIVE_ROOT"); d != nullptr && *d != '\0') {
      drive_root = fs::absolute(d).string();
    }
    // A value that atof cannot read gives 0 and leaves 30 seconds. For example, "2.5" gives a
    // limit of two and a half seconds.
    if (const char* t = std::getenv("ZORVAN_TEST_TIMEOUT"); t != nullptr && std::atof(t) > 0) timeout = std::atof(t);
  }
};

// Built on the first call and kept, so the environment is read once; later changes to the
// variables are not seen.
const Config& config() {
  static const Config c;
  return c;
}

// ---------------------------------------------------------------- printing

// Bytes made readable as tests/support/visible.h shows them, with a line
// break after each <LF> so that an answer reads line by line; past `limit`
// bytes, only its head and its tail.
std::string visible(std::string_view s, std::size_t limit = 1500) {
  // For example, with limit 1500 and a 4000-byte text, the head is the first 1000 bytes and the
  // tail the last 375. Both are under the limit, so the recursion stops after one level.
  if (s.size() > limit) {
    return visible(s.substr(0, limit * 2 / 3), limit) + " ...(" + std::to_string(s.size()) + " bytes in all)... " +
           visible(s.substr(s.size() - limit / 4), limit);
  }
  std::string out;
  while (!s.empty()) {
    // Takes one line up to and including its LF, or the rest of the text when no LF is left; min
    // turns npos into the last index. For example, "ab\ncd" goes as "ab\n" then "cd".
    const std::size_t line = std::min(s.find('\n'), s.size() - 1) + 1;
    tests::append_visible(out, s.substr(0, line));
    // The indent lines up the next line under the "have"/"want" text of a failure message.
    if (s[line - 1] == '\n') out += "\n      ";
    s.remove_prefix(line);
  }
  return out;
}

// Gives nothing when both texts are under 400 bytes, leaving the full dumps to show the
// difference. Otherwise it shows a 160-byte window of each, starting 60 bytes before the first
// unequal byte: a difference at byte 100 shows bytes 40 to 199.
std::string first_difference(const std::string& have, const std::string& want) {
  std::size_t i = 0;
  while (i < have.size() && i < want.size() && have[i] == want[i]) ++i;
  if (have.size() < 400 && want.size() < 400) return {};
  // Clamping `from` to each string's size keeps substr in range when one text ends before the
  // window begins.
  std::size_t from = i < 60 ? 0 : i - 60;
  std::ostringstream out;
  out << "    first difference at byte " << i << ":\n"
      << "      have ..." << visible(std::string_view(have).substr(std::min(from, have.size()), 160)) << "\n"
      << "      want ..." << visible(std::string_view(want).substr(std::min(from, want.size()), 160)) << "\n";
  return out.str();
}

// Each search resumes after the text just inserted, so a `to` that contains `from` is not replaced
// again.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// A system reason or a directory as a page shows it; a row writes the
// caller's own text in a page escaped by hand.
std::string html_escape(std::string_view s) { return answers::html_escaped(s); }

// ---------------------------------------------------------------- patterns

std::string linux_reason(int code) { return answers::reason(code); }

// Builds the literal text a pattern stands for, using this host's reason words. Pieces that
// error_page flagged are HTML-escaped here, because their text is only known now.
std::string render(const Pattern& p, const std::string& cwd) {
  std::string out;
  for (const Piece& x : p.pieces) {
    switch (x.kind) {
      case Piece::Kind::text: out += x.text; break;
      case Piece::Kind::reason: out += x.escaped ? html_escape(linux_reason(x.code)) : linux_reason(x.code); break;
      case Piece::Kind::cwd: out += x.escaped ? html_escape(cwd) : cwd; break;
    }
  }
  return out;
}

// Recursive matcher: text and cwd pieces must appear literally at the front of `have`. A reason
// piece on a Windows host tries each non-empty one-line length, shortest first, and backtracks.
// For example, [text "x: ", reason, text "\n"] matches "x: Access denied\n".
bool match_from(const std::vector<Piece>& p, std::size_t i, std::string_view have, Host host,
                const std::string& cwd) {
  // A match needs the pattern and the text to run out together; leftover bytes fail.
  if (i == p.size()) return have.empty();
  const Piece& x = p[i];
  std::string literal;
  switch (x.kind) {
    case Piece::Kind::text:
      literal = x.text;
      break;
    case Piece::Kind::cwd:
      literal = x.escaped ? html_escape(cwd) : cwd;
      break;
    case Piece::Kind::reason:
      if (host != Host::windows) {
        literal = x.escaped ? html_escape(linux_reason(x.code)) : linux_reason(x.code);
        break;
      }
      // Another host words its reasons its own way: any non-empty text on
      // one line stands for it.
      for (std::size_t end = 1; end <= have.size(); ++end) {
        // The scan stops at the first CR or LF, so a reason never spans lines. Starting at end = 1
        // keeps it non-empty.
        if (have[end - 1] == '\r' || have[end - 1] == '\n') break;
        if (match_from(p, i + 1, have.substr(end), host, cwd)) return true;
      }
      return false;
  }
  // substr clamps to the text's size, so a text shorter than the literal simply compares unequal.
  if (have.substr(0, literal.size()) != literal) return false;
  return match_from(p, i + 1, have.substr(literal.size()), host, cwd);
}

// Any status other than 200 gets the server-error header.
std::string header(int status, std::size_t length) {
  return answers::header(status == 200 ? answers::kOk : answers::kServerError, length);
}

// ---------------------------------------------------------------- files

struct Found {
  // `bytes` holds a file's contents, a link's target, and is empty for the other kinds.
  Entry::Kind kind;
  std::string bytes;
};
using Tree = std::map<std::string, Found>;

// True for "C:\Memos\a", false for "./a".
bool is_windows_name(const std::string& name) { return name.size() >= 2 && name[1] == ':'; }

// Empty parts are dropped, so "\a\\b\" splits into {"a", "b"}.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = s.find(sep, start);
    std::string part = s.substr(start, at == std::string::npos ? std::string::npos : at - start);
    if (!part.empty()) parts.push_back(part);
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

// C:\Secret for C:\Secret\s.xml: what the runner removes and compares when
// the drive root is shared.
std::string top_level(const std::string& windows_name) {
  // For "C:\Secret\s.xml", substr(2) is "\Secret\s.xml", which splits into {"Secret", "s.xml"} and
  // gives "C:\Secret". A bare "C:" gives "C:\".
  std::vector<std::string> parts = split(windows_name.substr(2), '\\');
  return windows_name.substr(0, 2) + "\\" + (parts.empty() ? "" : parts[0]);
}

// A file that cannot be opened reads as an empty string, with no error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // The stream's state is checked after the write, so a failed open or a failed write both throw.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// symlink_status records a link as itself and does not follow it. A non-empty directory records
// nothing, since its leaves stand for it. Any other kind is recorded as a file with placeholder
// text so that it shows up as different.
void record(Tree& tree, const fs::path& path, const std::string& name) {
  fs::file_status st = fs::symlink_status(path);
  if (fs::is_symlink(st)) {
    tree[name] = {Entry::Kind::link, fs::read_symlink(path).string()};
  } else if (fs::is_directory(st)) {
    if (fs::is_empty(path)) tree[name] = {Entry::Kind::dir, ""};
  } else if (fs::is_regular_file(st)) {
    tree[name] = {Entry::Kind::file, read_file(path)};
  } else if (fs::is_fifo(st)) {
    tree[name] = {Entry::Kind::fifo, ""};
  } else {
    tree[name] = {Entry::Kind::file, "(neither file, directory nor FIFO)"};
  }
}

// Every leaf under `dir` (files, FIFOs, empty directories), named `prefix`
// + separator + the path below `dir` in that separator. When `dir` is itself
// an entry of the tree (C:\Memos, not a drive), it counts too.
void list_tree(Tree& tree, const fs::path& dir, const std::string& prefix, char sep, bool dir_is_entry) {
  // A path that is missing or cannot be examined contributes no entries.
  std::error_code ec;
  fs::file_status st = fs::symlink_status(dir, ec);
  if (ec || !fs::exists(st)) return;
  // A non-directory at `dir` is a single leaf named by `prefix` alone.
  if (dir_is_entry || !fs::is_directory(st)) {
    record(tree, dir, prefix);
    if (!fs::is_directory(st)) return;
  }
  // Directory links are not followed, because the iterator is made without follow options; record
  // takes each link as a leaf.
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    std::string name = prefix;
    // For example, with dir ".../drives/c", prefix "C:" and sep '\', the entry
    // ".../drives/c/Memos/a.txt" becomes "C:\Memos\a.txt".
    for (const fs::path& part : it->path().lexically_relative(dir)) name += sep + part.string();
    record(tree, it->path(), name);
  }
}

// Expected leaves: a directory counts only when nothing lies below it.
Tree expected_tree(const Files& files) {
  // A hard link is expected as a plain file holding the bytes of the entry it names. A target
  // missing from the list gives empty contents. A later entry with the same name replaces an
  // earlier one.
  Tree tree;
  for (const Entry& e : files) {
    if (e.kind == Entry::Kind::hard_link) {
      auto existing = std::find_if(files.begin(), files.end(), [&](const Entry& f) { return f.name == e.bytes; });
      tree[e.name] = {Entry::Kind::file, existing == files.end() ? std::string() : existing->bytes};
    } else {
      tree[e.name] = {e.kind, e.bytes};
    }
  }
  // Drops each directory that has an entry below it. "C:\Memos" goes when "C:\Memos\a" exists;
  // checking for the separator keeps "C:\Memo" from counting "C:\Memos" as its child.
  for (auto it = tree.begin(); it != tree.end();) {
    bool has_children = false;
    if (it->second.kind == Entry::Kind::dir) {
      const std::string& d = it->first;
      for (const auto& [other, _] : tree) {
        if (other.size() > d.size() + 1 && other.compare(0, d.size(), d) == 0 &&
            (other[d.size()] == '\\' || other[d.size()] == '/')) {
          has_children = true;
          break;
        }
      }
    }
    // erase returns the iterator after the removed element, so the walk continues from there.
    it = has_children ? tree.erase(it) : std::next(it);
  }
  return tree;
}

const char* kind_name(Entry::Kind k) {
  switch (k) {
    case Entry::Kind::file: return "file";
    case Entry::Kind::dir: return "directory";
    case Entry::Kind::fifo: return "FIFO";
    case Entry::Kind::link: return "link";
    case Entry::Kind::hard_link: return "hard link";
  }
  return "?";
}

std::string describe(const Found& f) {
  if (f.kind == Entry::Kind::link) return "(link to " + f.bytes + ")";
  if (f.kind != Entry::Kind::file) return std::string("(") + kind_name(f.kind) + ")";
  return "(" + std::to_string(f.bytes.size()) + " bytes) " + visible(f.bytes, 600);
}

// Walks the sorted union of both trees' names and writes one note per name that is missing,
// unexpected, or different in kind or bytes. An empty result means the trees are equal.
std::string compare_trees(const Tree& have, const Tree& want) {
  std::ostringstream out;
  std::set<std::string> names;
  for (const auto& [n, _] : have) names.insert(n);
  for (const auto& [n, _] : want) names.insert(n);
  for (const std::string& n : names) {
    auto h = have.find(n);
    auto w = want.find(n);
    if (h == have.end()) {
      out << "    missing:    " << visible(n) << " " << describe(w->second) << "\n";
    } else if (w == want.end()) {
      out << "    unexpected: " << visible(n) << " " << describe(h->second) << "\n";
    } else if (h->second.kind != w->second.kind || h->second.bytes != w->second.bytes) {
      out << "    different:  " << visible(n) << "\n"
          << "      have " << describe(h->second) << "\n"
          << "      want " << describe(w->second) << "\n";
    }
  }
  return out.str();
}

// ---------------------------------------------------------------- running

struct Outcome {
  // Standard output as read from the file or the pipe; empty when standard output was closed.
  std::string out;
  std::string err;
  // Stays -1 unless the program exited normally, so a killed program never matches an expected
  // code.
  int exit_code = -1;
  int signal = 0;
  bool timed_out = false;
  // When non-empty, the program did not start and every other field keeps its default.
  std::string spawn_error;
};

// Runs the program once: standard input a file holding the row's bytes (or
// closed), standard output a file or a pipe drained while it runs (or
// closed), standard error a file; in its own process group, killed with it
// at the time limit.
Outcome spawn_and_wait(const Request& request, const std::vector<std::string>& env, const fs::path& cwd,
                       const fs::path& io_dir) {
  // The input file is written even for a closed standard input; it is simply not attached then.
  const fs::path in_path = io_dir / "stdin", out_path = io_dir / "stdout", err_path = io_dir / "stderr";
  write_file(in_path, request.input);
  launch::Command command;
  // The runner prefix's words come first, then the program, then the row's arguments.
  command.argv = config().prefix;
  command.argv.push_back(program_path);
  command.argv.insert(command.argv.end(), request.args.begin(), request.args.end());
  command.env = env;
  command.cwd = cwd.string();
  command.in = request.stdin_closed ? launch::closed_input() : launch::from_file(in_path.string());
  // A pipe is used only when ZORVAN_TEST_STDOUT=pipe and the row keeps standard output open.
  const bool piped = config().stdout_pipe && !request.stdout_closed;
  command.out = request.stdout_closed ? launch::closed_output()
                : piped               ? launch::capture()
                                      : launch::to_file(out_path.string());
  command.err = launch::to_file(err_path.string());
  const launch::Result r =
      launch::run(command, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(config().timeout)));
  Outcome o;
  o.spawn_error = r.start_error;
  if (!r.start_error.empty()) return o;
  o.timed_out = r.timed_out;
  if (r.exited) o.exit_code = r.exit_code;
  o.signal = r.signal;
  // Output is taken from the pipe when piped, from the file otherwise, and is empty when standard
  // output was closed.
  o.out = request.stdout_closed ? std::string() : piped ? r.out : read_file(out_path);
  o.err = read_file(err_path);
  return o;
}

// ---------------------------------------------------------------- sandbox

// The directories of one run: the drives (fresh, or the shared root), a
// fresh current directory, and a place for the standard streams' files.
class Sandbox {
 public:
  // mkdtemp makes a fresh directory with a unique name. With a shared root, the constructor
  // collects the top-level tree of every Windows name that any row uses, plus C:\Memos and
  // C:\Zorvan. It removes these trees before the first row, so leftovers from earlier runs neither
  // confuse setup nor show up in the comparison.
  explicit Sandbox(const std::vector<Row>& rows) {
    std::string templ = (fs::temp_directory_path() / "zorvan-blackbox-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    base_ = templ;
    cwd_ = base_ / "cwd";
    fs::create_directory(cwd_);
    if (config().drive_root.empty()) {
      drives_ = base_ / "drives";
      fs::create_directories(drives_ / "c");
    } else {
      drives_ = config().drive_root;
      shared_trees_ = {"C:\\Memos", "C:\\Zorvan"};
      for (const Row& row : rows) {
        for (const Entry& e : row.before) add_tree(e.name);
        if (row.after) {
          for (const Entry& e : *row.after) add_tree(e.name);
        }
        for (const std::string& t : row.trees) add_tree(t);
      }
      remove_shared();
    }
  }
  ~Sandbox() {
    std::error_code ec;
    // The shared trees are also removed at the end; the rest of the shared root is left alone.
    if (!shared_trees_.empty()) remove_shared();
    // Undo what a row did to permissions so that everything can go.
    for (auto it = fs::recursive_directory_iterator(base_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      // Gives the owner full access to each entry so that remove_all can enter and delete what a
      // row made read-only. Errors are ignored.
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(base_, ec);
  }
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // "C:\Memos\a" maps to drives/c/Memos/a, with the drive letter lowercased, and "./x" maps to
  // cwd/x. Any other form throws, so a row cannot name a path outside the sandbox's two roots.
  fs::path host_path(const std::string& name) const {
    if (is_windows_name(name)) {
      fs::path p = drives_ / std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(name[0]))));
      for (const std::string& part : split(name.substr(2), '\\')) p /= part;
      return p;
    }
    // rfind at position 0 checks only for the "./" prefix.
    if (name.rfind("./", 0) == 0) return cwd_ / name.substr(2);
    throw std::runtime_error("a row names a file neither C:\\... nor ./...: " + name);
  }

  const fs::path& cwd() const { return cwd_; }
  // The streams' files live in the base directory, beside cwd and drives. files_after lists only
  // cwd and the drives, so these files never show in the comparison.
  const fs::path& io_dir() const { return base_; }
  const fs::path& drives() const { return drives_; }

  // The files the run left, within what this sandbox compares.
  Tree files_after() const {
    Tree tree;
    if (shared_trees_.empty()) {
      for (const fs::directory_entry& d : fs::directory_iterator(drives_)) {
        std::string leaf = d.path().filename().string();
        if (leaf.size() == 1 && d.is_directory()) {
          list_tree(tree, d.path(), std::string(1, static_cast<char>(std::toupper(leaf[0]))) + ":", '\\', false);
        } else {
          list_tree(tree, d.path(), "(drive root)/" + leaf, '/', true);
        }
      }
    } else {
      for (const std::string& t : shared_trees_) list_tree(tree, host_path(t), t, '\\', true);
    }
    // The current directory's leaves are named "./..." with '/', matching how rows name them.
    list_tree(tree, cwd_, ".", '/', false);
    return tree;
  }

 private:
  // Names of the form "./..." live in the fresh current directory and need no removal.
  void add_tree(const std::string& name) {
    if (is_windows_name(name)) shared_trees_.insert(top_level(name));
  }
  void remove_shared() const {
    for (const std::string& t : shared_trees_) {
      std::error_code ec;
      fs::path p = host_path(t);
      for (auto it = fs::recursive_directory_iterator(p, ec); !ec && it != fs::recursive_directory_iterator();
           it.increment(ec)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
      }
      fs::remove_all(p, ec);
    }
  }

  fs::path base_, cwd_, drives_;
  // Empty exactly when the drives are fresh; the destructor and files_after branch on this.
  std::set<std::string> shared_trees_;
};

// Parents are created first. Then times, owner and mode are set on the new entry, each only when
// the row gives a non-negative value. Any failure throws with the system's reason.
void make_entry(const Sandbox& box, const Entry& e) {
  fs::path p = box.host_path(e.name);
  fs::create_directories(p.parent_path());
  switch (e.kind) {
    case Entry::Kind::file: write_file(p, e.bytes); break;
    case Entry::Kind::dir: fs::create_directories(p); break;
    case Entry::Kind::fifo:
      if (::mkfifo(p.c_str(), 0644) != 0) throw std::runtime_error("mkfifo " + p.string() + ": " + std::strerror(errno));
      break;
    case Entry::Kind::link: fs::create_symlink(e.bytes, p); break;
    // The target is another row name resolved through host_path, so it must already exist, which
    // means an earlier entry in the list.
    case Entry::Kind::hard_link: fs::create_hard_link(box.host_path(e.bytes), p); break;
  }
  if (e.mtime >= 0) {
    // Access and modification times are both set to the same whole second. AT_SYMLINK_NOFOLLOW
    // sets a link's own times, as lchown below sets a link's own owner.
    timespec times[2] = {{static_cast<time_t>(e.mtime), 0}, {static_cast<time_t>(e.mtime), 0}};
    if (::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
      throw std::runtime_error("utimensat " + p.string() + ": " + std::strerror(errno));
    }
  }
  if (e.owner >= 0 && ::lchown(p.c_str(), static_cast<uid_t>(e.owner), static_cast<gid_t>(-1)) != 0) {
    throw std::runtime_error("lchown " + p.string() + ": " + std::strerror(errno));
  }
  if (e.mode >= 0 && ::chmod(p.c_str(), static_cast<mode_t>(e.mode)) != 0) {
    throw std::runtime_error("chmod " + p.string() + ": " + std::strerror(errno));
  }
}

// `text` with "{cwd}" and "{drives}" made the run's current directory and
// drive root.
std::string with_places(const std::string& text, const Sandbox& box) {
  // For example, "{cwd}/a" becomes "<sandbox>/cwd/a", so a row can name paths that exist only
  // during the run.
  return replace_all(replace_all(text, "{cwd}", box.cwd().string()), "{drives}", box.drives().string());
}

// The program's environment: the row's variables, the drive root, and the
// variables the runner prefix needs. Nothing else of the runner's.
std::vector<std::string> environment_for(const Request& request, const Sandbox& box) {
  std::vector<std::string> env;
  for (const auto& [name, value] : request.env) {
    // When the length follows the input, it is recounted after "{cwd}" and "{drives}" are
    // replaced, since that replacement changes the body's size. For example, a 5-byte body of
    // "{cwd}" grows to the length of the real path.
    if (name == "CONTENT_LENGTH" && request.length_of_input) {
      env.push_back(name + "=" + std::to_string(request.input.size()));
    } else {
      env.push_back(name + "=" + with_places(value, box));
    }
  }
  env.push_back("ZORVAN_DRIVES=" + box.drives().string());
  for (const std::string& name : config().pass_env) {
    // A listed name that is not set in the runner's environment is skipped.
    if (const char* v = std::getenv(name.c_str())) env.push_back(name + "=" + v);
  }
  return env;
}

std::string describe_input(const Row& row, const Request& request, const std::vector<std::string>& env) {
  std::ostringstream out;
  out << "  input:\n";
  for (const std::string& e : env) out << "    " << visible(e) << "\n";
  if (request.stdin_closed) {
    out << "    stdin closed\n";
  } else {
    out << "    stdin (" << request.input.size() << " bytes): " << visible(request.input) << "\n";
  }
  if (request.stdout_closed) out << "    stdout closed\n";
  for (const std::string& a : request.args) out << "    argument: " << visible(a) << "\n";
  for (const Entry& e : row.before) {
    Found f{e.kind, e.bytes};
    out << "    before: " << visible(e.name) << " " << describe(f) << "\n";
  }
  if (!row.lock.name.empty()) {
    out << "    held by another process: " << row.lock.name << (row.lock.exclusive ? " (exclusive)" : " (shared)")
        << "\n";
  }
  return out.str();
}

// Wine, as a runner prefix (ZORVAN_RUNNER_RETRY=1), now and then fails a run
// that the program itself would not fail: it ends with status 1 before the
// program starts, or reports status 127 for a program that answered and
// returned 0. The program never ends with 127, and it explains its own
// status 1 on standard error, so a run that ends so with nothing on standard
// error is the runner's and is repeated once. (A request that ran twice
// leaves the same files: every row's request gives the same answer and files
// when repeated.) Under any other prefix every run counts as it ended.
bool runner_failed(const Outcome& o) {
  // Counts as the runner's failure only under ZORVAN_RUNNER_RETRY=1, when the program started, was
  // not timed out or signalled, wrote nothing to standard error, and ended with 127, or with 1 and
  // no output.
  return config().retry && o.spawn_error.empty() && !o.timed_out && o.signal == 0 && o.err.empty() &&
         (o.exit_code == 127 || (o.exit_code == 1 && o.out.empty()));
}

void run_one(const Row& row, Sandbox& box) {
  // Entries are created in the row's order, so parents and hard-link targets must come before what
  // depends on them.
  for (const Entry& e : row.before) make_entry(box, e);

  int lock_fd = -1;
  if (!row.lock.name.empty()) {
    // O_CLOEXEC keeps the descriptor out of the program. O_NONBLOCK keeps the open from waiting
    // when the name is a FIFO. The runner holds the lock for as long as the program runs.
    lock_fd = ::open(box.host_path(row.lock.name).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (lock_fd < 0 || ::flock(lock_fd, row.lock.exclusive ? LOCK_EX : LOCK_SH) != 0) {
      ADD_FAILURE() << "row " << row.name << ": cannot lock " << row.lock.name << ": " << std::strerror(errno);
      if (lock_fd >= 0) ::close(lock_fd);
      return;
    }
  }

  Request request = row.request;
  // The input gets the same place names replaced as the environment values get in environment_for.
  request.input = with_places(request.input, box);
  const std::vector<std::string> env = environment_for(request, box);
  Outcome have = spawn_and_wait(request, env, box.cwd(), box.io_dir());
  if (runner_failed(have)) {
    std::cerr << "row " << row.name << ": the runner prefix ended with status " << have.exit_code
              << " and nothing on standard error; running the row once more\n";
    have = spawn_and_wait(request, env, box.cwd(), box.io_dir());
  }
  // The lock is released only after the program, including any second attempt, has ended.
  if (lock_fd >= 0) ::close(lock_fd);
  for (const Entry& e : row.before) {
    // Restores ordinary permissions on each entry that the row restricted, so that files_after can
    // read it for the comparison. Modes themselves are not compared.
    if (e.mode >= 0) ::chmod(box.host_path(e.name).c_str(), e.kind == Entry::Kind::dir ? 0755 : 0644);
  }

  const std::string cwd = box.cwd().string();
  const Host host = config().host;
  const Want& want = row.want;
  std::string expected;
  int expected_exit = 0;
  // For raw, ok and error pages, output that matches the pattern becomes its own expectation,
  // which accepts another host's reason words. Output that does not match is compared against the
  // rendered pattern, so the failure shows what was wanted.
  switch (want.kind) {
    case Want::Kind::raw:
      expected = matches(want.body, have.out, host, cwd) ? have.out : expected_output(want, cwd);
      break;
    case Want::Kind::ok:
    case Want::Kind::error_page: {
      const int status = want.kind == Want::Kind::ok ? 200 : 500;
      const Pattern body = want.kind == Want::Kind::ok ? want.body : error_page(want.body, want.path_info);
      // The Content-Length follows the body that matched: another host's
      // reason has another length.
      std::size_t end = have.out.find("\r\n\r\n");
      // The body is everything after the first blank line; output with no blank line has an empty
      // body and so fails an ok or error-page row unless the pattern is empty.
      std::string have_body = end == std::string::npos ? std::string() : have.out.substr(end + 4);
      // The header is built from the length of the body that matched. A 10-byte body expects a
      // header saying 10, whatever the reason's length on this host.
      expected = matches(body, have_body, host, cwd) ? header(status, have_body.size()) + have_body
                                                     : expected_output(want, cwd);
      break;
    }
    case Want::Kind::startup_failure:
      // Standard output must be empty and the exit code 1; the message on standard error is
      // checked below.
      expected_exit = 1;
      break;
    case Want::Kind::person:
      expected_exit = want.exit_code;
      // When the row lists texts to find, standard output is not compared as a whole; those texts
      // are checked below. Otherwise standard output must be empty.
      expected = want.out_holds.empty() ? std::string() : have.out;
      break;
  }

  std::ostringstream failure;
  if (!have.spawn_error.empty()) failure << "  " << have.spawn_error << "\n";
  if (have.timed_out) failure << "  the program ran longer than " << config().timeout << " s and was killed\n";
  if (have.signal != 0) failure << "  the program ended by signal " << have.signal << "\n";
  // A killed program keeps exit code -1, so it is also reported as a mismatch beside the timeout
  // or signal note.
  if (have.spawn_error.empty() && (have.out != expected || have.exit_code != expected_exit)) {
    failure << "  have: exit " << have.exit_code << ", stdout (" << have.out.size() << " bytes):\n      "
            << visible(have.out) << "\n"
            << "  want: exit " << expected_exit << ", stdout (" << expected.size() << " bytes):\n      "
            << visible(expected) << "\n"
            << first_difference(have.out, expected);
    if (host == Host::windows) failure << "  (a system reason may be any non-empty text without CR or LF)\n";
  }
  if (want.kind == Want::Kind::startup_failure && have.err.empty()) {
    failure << "  want a message on standard error, have none\n";
  }
  if (want.kind == Want::Kind::person && have.spawn_error.empty()) {
    // The two tuples hold pointers, so neither the lists nor the outputs are copied. An empty list
    // means the stream must be empty.
    for (const auto& [stream, holds, text] : {std::tuple{"stdout", &want.out_holds, &have.out},
                                              std::tuple{"stderr", &want.err_holds, &have.err}}) {
      if (holds->empty() && !text->empty()) failure << "  want nothing on " << stream << "\n";
      for (const std::string& h : *holds) {
        if (text->find(h) == std::string::npos) {
          failure << "  want " << stream << " to hold " << visible(h) << ", have " << visible(*text, 800) << "\n";
        }
      }
    }
  }
  // Gathers only the lines of standard error that begin with the log prefix, keeping their LFs; a
  // last line without an LF is kept too. Everything else on standard error is ignored here.
  if (row.log && have.spawn_error.empty() && !have.timed_out) {
    std::string lines;
    for (std::size_t at = 0; at < have.err.size();) {
      std::size_t end = have.err.find('\n', at);
      end = end == std::string::npos ? have.err.size() : end + 1;
      if (have.err.compare(at, std::strlen(answers::kLogPrefix), answers::kLogPrefix) == 0) {
        lines += have.err.substr(at, end - at);
      }
      at = end;
    }
    if (!matches(*row.log, lines, host, cwd)) {
      failure << "  failure log on standard error:\n      have " << visible(lines) << "\n      want "
              << visible(render(*row.log, cwd)) << "\n";
    }
  }
  if (have.spawn_error.empty() && !have.timed_out) {
    // A row without `after` expects the files to be left exactly as `before` made them.
    std::string files = compare_trees(box.files_after(), expected_tree(row.after.value_or(row.before)));
    if (!files.empty()) failure << "  files after differ:\n" << files;
  }
  // Each row gives at most one failure, carrying its input, every problem found, and standard
  // error.
  if (!failure.str().empty()) {
    ADD_FAILURE() << "row " << row.name << "\n"
                  << describe_input(row, request, env) << failure.str()
                  << (have.err.empty() ? "" : "  stderr: " + visible(have.err, 800) + "\n");
  }
}

}  // namespace

// ---------------------------------------------------------------- interface

Pattern::Pattern(std::string text) { pieces.push_back({Piece::Kind::text, std::move(text), 0, false}); }
Pattern::Pattern(const char* text) : Pattern(std::string(text)) {}

// A const char* or string on either side becomes a one-piece text pattern, so answers::kOpenPrefix
// + name + reason(code) chains directly.
Pattern operator+(Pattern a, const Pattern& b) {
  a.pieces.insert(a.pieces.end(), b.pieces.begin(), b.pieces.end());
  return a;
}

// Matched exactly as this machine words code `code` on a POSIX host, and as any one-line text on a
// Windows host.
Pattern reason(int code) {
  Pattern p;
  p.pieces.push_back({Piece::Kind::reason, "", code, false});
  return p;
}

Pattern cwd() {
  Pattern p;
  p.pieces.push_back({Piece::Kind::cwd, "", 0, false});
  return p;
}

// Replaces a variable where it stands, or appends it at the end. Setting CONTENT_LENGTH by hand
// stops the recount from the input, so a row can send a length that does not match its body.
Request Request::with(const std::string& name, const std::string& value) const {
  Request r = *this;
  if (name == "CONTENT_LENGTH") r.length_of_input = false;
  for (auto& [n, v] : r.env) {
    if (n == name) {
      v = value;
      return r;
    }
  }
  r.env.emplace_back(name, value);
  return r;
}

// Removing CONTENT_LENGTH also stops the recount, so it stays absent.
Request Request::without(const std::string& name) const {
  Request r = *this;
  if (name == "CONTENT_LENGTH") r.length_of_input = false;
  std::erase_if(r.env, [&](const auto& p) { return p.first == name; });
  return r;
}

Request Request::closing_stdin() const {
  Request r = *this;
  r.stdin_closed = true;
  return r;
}

Request Request::closing_stdout() const {
  Request r = *this;
  r.stdout_closed = true;
  return r;
}

Request Request::with_args(std::vector<std::string> a) const {
  Request r = *this;
  r.args = std::move(a);
  return r;
}

// No environment at all, only arguments: the program as a person starts it.
Request by_hand(std::vector<std::string> args) {
  Request r;
  r.args = std::move(args);
  return r;
}

// length_of_input makes the runner recount CONTENT_LENGTH after place names in the body are
// replaced.
Request post(const std::string& path_info, const std::string& body) {
  Request r;
  r.env = {{"REQUEST_METHOD", "POST"},
           {"SERVER_PROTOCOL", "HTTP/1.1"},
           {"PATH_INFO", path_info},
           {"CONTENT_LENGTH", std::to_string(body.size())}};
  r.input = body;
  r.length_of_input = true;
  return r;
}

// No input; standard input is an empty file.
Request get(const std::string& path_info, const std::string& query) {
  Request r;
  r.env = {{"REQUEST_METHOD", "GET"}, {"SERVER_PROTOCOL", "HTTP/1.1"}, {"PATH_INFO", path_info},
           {"QUERY_STRING", query}};
  return r;
}

Entry file(const std::string& name, const std::string& bytes) { return {name, Entry::Kind::file, bytes}; }
Entry dir(const std::string& name) { return {name, Entry::Kind::dir, ""}; }
Entry fifo(const std::string& name) { return {name, Entry::Kind::fifo, ""}; }
Entry link(const std::string& name, const std::string& target) { return {name, Entry::Kind::link, target}; }
Entry hard_link(const std::string& name, const std::string& existing) {
  return {name, Entry::Kind::hard_link, existing};
}

Want ok(Pattern body) { return {Want::Kind::ok, std::move(body), ""}; }
Want raw(Pattern bytes) { return {Want::Kind::raw, std::move(bytes), ""}; }
// Standard output must be empty and the exit code 0.
Want nothing() { return raw(""); }
// Gives the line "<log prefix><action>: <message>\n", which run_one compares against the prefixed
// lines of standard error.
Pattern logged(const std::string& action, const Pattern& message) {
  return Pattern(answers::kLogPrefix + action + ": ") + message + Pattern("\n");
}

Want error_500(Pattern message, std::string path_info) {
  return {Want::Kind::error_page, std::move(message), std::move(path_info)};
}
Want startup_failure() { return {Want::Kind::startup_failure, Pattern(), ""}; }
Want for_a_person(int exit_code, std::vector<std::string> out_holds, std::vector<std::string> err_holds) {
  return {Want::Kind::person, Pattern(), "", exit_code, std::move(out_holds), std::move(err_holds)};
}

// Text pieces are escaped now. Reason and cwd pieces are only flagged, because their text is known
// only when rendering or matching, where render and match_from escape it.
Pattern error_page(Pattern message, const std::string& path_info) {
  // The page shows the message and the path info HTML-escaped.
  for (Piece& x : message.pieces) {
    if (x.kind == Piece::Kind::text) {
      x.text = html_escape(x.text);
    } else {
      x.escaped = true;
    }
  }
  return Pattern(answers::kPageHead) + message +
         Pattern(answers::kPageMiddle + html_escape(path_info) + answers::kPageTail);
}

Pattern open_failure(const Pattern& name, int code) {
  return Pattern(answers::kOpenPrefix) + name + answers::kBeforeReason + reason(code);
}
Pattern create_failure(const Pattern& name, int code) {
  return Pattern(answers::kCreatePrefix) + name + answers::kBeforeReason + reason(code);
}
std::string not_found(const std::string& name) { return answers::not_found(name); }


// Startup failures and rows for a person have no rendered output, so they get the empty string.
std::string expected_output(const Want& want, const std::string& cwd) {
  switch (want.kind) {
    case Want::Kind::raw: return render(want.body, cwd);
    case Want::Kind::ok: {
      const std::string body = render(want.body, cwd);
      return header(200, body.size()) + body;
    }
    case Want::Kind::error_page: {
      const std::string body = render(error_page(want.body, want.path_info), cwd);
      return header(500, body.size()) + body;
    }
    case Want::Kind::startup_failure:
    case Want::Kind::person: break;
  }
  return {};
}

bool matches(const Pattern& want, const std::string& have, Host host, const std::string& cwd) {
  return match_from(want.pieces, 0, have, host, cwd);
}

void run_rows(const std::vector<Row>& rows) {
  // One sandbox serves every row in the list, so the current directory and the drives carry over
  // from one row to the next; the test below passes a single row each time.
  Sandbox box(rows);
  for (const Row& row : rows) run_one(row, box);
}

// gtest uses the row's name as the test's name, so each row needs a distinct name made of
// characters gtest accepts.
std::string row_name(const ::testing::TestParamInfo<Row>& info) { return info.param.name; }
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

// Made absolute because the program is started from the sandbox's current directory.
void set_program(const std::string& path) { program_path = fs::absolute(path).string(); }

TEST_P(BlackBox, row) {
  const Row& row = GetParam();
  // A row bound to one host is skipped on the other, with the row's stated reason.
  if (row.host != Host::any && row.host != config().host) {
    GTEST_SKIP() << (row.host == Host::posix ? "POSIX host only: " : "Windows host only: ") << row.why;
  }
  // Under FastCGI, arguments and person-facing rows cannot be exercised, so they are skipped.
  if (config().fastcgi && (!row.request.args.empty() || row.want.kind == Want::Kind::person)) {
    GTEST_SKIP() << "CGI mode only: a program started on a listener serves it, whatever its arguments "
                    "and environment";
  }
  if (config().fastcgi && row.request.stdout_closed) {
    GTEST_SKIP() << "CGI mode only: in the FastCGI mode the answer goes over the connection, not standard output";
  }
  // lchown to another user needs root, and root ignores permission bits, so each of these rows
  // runs only under the matching identity.
  if (row.needs_root && ::geteuid() != 0) {
    GTEST_SKIP() << "only root can give a file to another user: " << row.why;
  }
  if (row.needs_non_root && ::geteuid() == 0) {
    GTEST_SKIP() << "running as root, whom file permissions do not stop: " << row.why;
  }
  run_rows({row});
}

}  // namespace blackbox
