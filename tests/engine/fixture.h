// tests/engine/fixture.h — shared helpers of the host tests: data trees written into
// a temporary folder, and runs in a child process (an engine function or the
// quillfane program) whose exit code and output the parent checks.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

// A temporary data tree, removed when the test ends.
struct DataTree {
  std::filesystem::path root;

  DataTree() {
    char pattern[] = "/tmp/quillfane-test-XXXXXX";
    root = mkdtemp(pattern);
  }
  ~DataTree() { std::filesystem::remove_all(root); }

  // Writes text (bytes as given) to root/relative, creating folders.
  void write(const std::string &relative, const std::string &text) const {
    std::filesystem::path file = root / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }
  // Removes everything inside the tree (the tree folder itself stays).
  void clear() const {
    for (const auto &entry : std::filesystem::directory_iterator(root)) std::filesystem::remove_all(entry);
  }
  std::string path(const std::string &relative) const { return (root / relative).string(); }
};

// What a child process left behind.
struct ChildResult {
  int exit_code;   // the exit status, or -signal when a signal ended it
  std::string out; // standard output
  std::string err; // standard error
};

static inline std::string read_whole_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Starts body in a forked child with the working directory dir and its output
// captured; the child exits with 0 when body returns (so at-exit handlers run as in a
// real exit). Returns the child's pid, for collect_child.
static inline pid_t start_child(const std::string &dir, const std::function<void()> &body) {
  std::string out_path = dir + "/.child-out", err_path = dir + "/.child-err";
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    if (chdir(dir.c_str()) != 0) _exit(99);
    body();
    fflush(stdout);
    exit(0);
  }
  return pid;
}

// The result of a child that start_child started in dir and that has ended with
// status (as waitpid gave it).
static inline ChildResult collect_child(const std::string &dir, int status) {
  std::string out_path = dir + "/.child-out", err_path = dir + "/.child-err";
  ChildResult result;
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  result.out = read_whole_file(out_path);
  result.err = read_whole_file(err_path);
  std::filesystem::remove(out_path);
  std::filesystem::remove(err_path);
  return result;
}

// Runs body in a forked child (start_child) and waits for it.
static inline ChildResult run_in_child(const std::string &dir, const std::function<void()> &body) {
  pid_t pid = start_child(dir, body);
  int status = 0;
  waitpid(pid, &status, 0);
  return collect_child(dir, status);
}

// Runs the quillfane program in dir.
static inline ChildResult run_quillfane(const std::string &dir) {
  return run_in_child(dir, [] {
    execl(QUILLFANE_BIN, QUILLFANE_BIN, (char *)nullptr);
    _exit(98);
  });
}

// Runs the quillfane program in dir with the given arguments.
static inline ChildResult run_quillfane_with(const std::string &dir, std::vector<std::string> args) {
  return run_in_child(dir, [&] {
    std::vector<char *> argv = {(char *)QUILLFANE_BIN};
    for (std::string &arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(QUILLFANE_BIN, argv.data());
    _exit(98);
  });
}

// One palette entry of a fixture bitmap.
struct BmpColor {
  unsigned char r, g, b;
};

// An uncompressed 8-bit Windows bitmap: width by height palette indices given row by
// row from the top, and its palette.
static inline std::string make_bmp8(int width, int height, const std::string &indices,
                                    const std::initializer_list<BmpColor> &palette) {
  auto put32 = [](std::string &s, unsigned v) {
    for (int i = 0; i < 4; i++) s += (char)((v >> (8 * i)) & 0xFF);
  };
  auto put16 = [](std::string &s, unsigned v) {
    s += (char)(v & 0xFF);
    s += (char)(v >> 8);
  };
  int row_bytes = (width + 3) / 4 * 4;
  unsigned offset = 14 + 40 + 4 * (unsigned)palette.size();
  std::string bmp = "BM";
  put32(bmp, offset + row_bytes * height);
  put32(bmp, 0);
  put32(bmp, offset);
  put32(bmp, 40);
  put32(bmp, width);
  put32(bmp, height);
  put16(bmp, 1);
  put16(bmp, 8);
  put32(bmp, 0);
  put32(bmp, row_bytes * height);
  put32(bmp, 2835);
  put32(bmp, 2835);
  put32(bmp, (unsigned)palette.size());
  put32(bmp, 0);
  for (const BmpColor &c : palette) {
    bmp += (char)c.b;
    bmp += (char)c.g;
    bmp += (char)c.r;
    bmp += '\0';
  }
  for (int y = height - 1; y >= 0; y--) {
    std::string row = indices.substr((size_t)y * width, width);
    row.resize(row_bytes, '\0');
    bmp += row;
  }
  return bmp;
}
