// The quill runner as a user meets it: exit codes, the "quill: " error line, print's
// output, the arg table, standard input, listings and binary chunks.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Runs the quill binary as a child process and compares its exit status, standard output and
// standard error with expected text. Every test gets its own temporary directory from the fixture,
// and scripts are written there before the run that uses them. A run goes through files in that
// directory: the input is stored first, the child's three standard descriptors are opened on
// files, and the outputs are read back once the child has ended. Later runs in a test overwrite
// those files, so each result is returned as a copy.
extern char **environ;

namespace {

// The runner is built into the same folder as this test.
std::string quill_path() {
  // readlink adds no terminating zero, so the string below is built from the returned length.
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "quill";
  std::string path(self, static_cast<size_t>(n));
  // The + 1 keeps the slash: "/b/tests/runner" becomes "/b/tests/quill".
  return path.substr(0, path.rfind('/') + 1) + "quill";
}

// A file that cannot be opened reads as an empty string, so a child that never started shows empty
// output rather than an error here.
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

struct Outcome {
  // The exit code, or -1 when the child could not be started or was ended by a signal.
  int status;
  std::string out, err;
};

struct RunnerTest : ::testing::Test {
  std::string dir;
  RunnerTest() {
    // A writable array, because mkdtemp replaces the X's in place.
    char name[] = "/tmp/quill_runner_XXXXXX";
    dir = mkdtemp(name);
  }
  ~RunnerTest() override {
    std::string cmd = "rm -rf '" + dir + "'";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << dir;
  }
  std::string file(const std::string &name) { return dir + "/" + name; }

  // The arguments are taken by value because posix_spawn wants pointers to mutable characters; the
  // strings live until the child has been waited for.
  Outcome run(std::vector<std::string> args, const std::string &input = "") {
    write_file(file("stdin"), input);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptor 0 is a regular file even when no input is given, so the runner never sees a
    // terminal.
    posix_spawn_file_actions_addopen(&actions, 0, file("stdin").c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, file("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, file("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string program = quill_path();
    // argv[0] is the full path, which a script later finds below arg[0].
    std::vector<char *> argv = {program.data()};
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    Outcome r{-1, "", ""};
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
      int wstatus;
      // The outputs are read only after this wait, when the child has finished writing.
      waitpid(pid, &wstatus, 0);
      r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    r.out = read_file(file("stdout"));
    r.err = read_file(file("stderr"));
    return r;
  }
};

TEST_F(RunnerTest, PrintWritesTabsAndLineBreaks) {
  Outcome r = run({"-e", "print(nil, 1) print() print('a', 'b', 3)"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "nil\t1\n\na\tb\t3\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(RunnerTest, ScriptErrorsExitWithOneAndAQuillLine) {
  // Level 0 in error adds no position, so the first message has none, while the runtime error in
  // the last case carries its chunk name and line.
  struct { const char *code, *err; } cases[] = {
      {"error('bad', 0)", "quill: bad\n"},
      {"error({})", "quill: (error object is a table value)\n"},
      {"local t = nil; t.x = 1", "quill: (command line):1: attempt to index local 't' (a nil value)\n"},
  };
  for (auto &c : cases) {
    Outcome r = run({"-e", c.code});
    EXPECT_EQ(r.status, 1) << c.code;
    EXPECT_EQ(r.err, c.err) << c.code;
  }
  Outcome syntax = run({"-e", "x = = 1"});
  EXPECT_EQ(syntax.status, 1);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(syntax.err.rfind("quill: (command line):1:", 0), 0u) << syntax.err;
}

TEST_F(RunnerTest, FileWithArguments) {
  write_file(file("args.lua"), "print(#arg, arg[1], arg[2], select('#', ...), ...)\n"
                               "assert(arg[0]:sub(-8) == 'args.lua')\n");
  Outcome r = run({file("args.lua"), "x", "y"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The script sees two arguments twice, first through arg and then through the varargs, so the
  // count 2 appears before each pair.
  EXPECT_EQ(r.out, "2\tx\ty\t2\tx\ty\n");
  // The runner and its options sit below arg[0]; the interpreter is the lowest index.
  write_file(file("low.lua"), "print(arg[-1], arg[-2] and arg[-2]:match('[^/]*$'), arg[-3], arg[1])\n");
  // With no option the runner's path is arg[-1] and arg[-2] is nil; one option pushes the runner
  // down to arg[-2].
  Outcome plain = run({file("low.lua"), "a"});
  EXPECT_EQ(plain.out.substr(plain.out.find('\t')), "\tnil\tnil\ta\n") << plain.out;
  EXPECT_EQ(plain.out.substr(0, plain.out.find('\t')), quill_path());
  Outcome stress = run({"--gc-stress", file("low.lua"), "a"});
  EXPECT_EQ(stress.out, "--gc-stress\tquill\tnil\ta\n") << stress.err;
}

// -i runs the file, then the prompt reads the rest of the input (no terminal here, so
// plain lines); the file's globals are there. --version names the version.
TEST_F(RunnerTest, InteractiveAfterFileAndVersion) {
  write_file(file("setup.lua"), "greeting = 'hi ' .. arg[1]\n");
  Outcome r = run({"-i", file("setup.lua"), "there"}, "=greeting\nfor i = 1, 2 do\nprint(i) end\nerror('x', 0)\n");
  EXPECT_EQ(r.status, 0) << r.err;
  // The first prompt answers "=greeting"; the second reads the for line, ">> " asks for its
  // continuation, and the loop prints 1 and 2. The third takes the error, and the fourth meets the
  // end of input, which ends the line. The error leaves the exit status at 0.
  EXPECT_EQ(r.out, "> hi there\n> >> 1\n2\n> > \n");
  EXPECT_EQ(r.err.rfind("quill: x\nstack traceback:\n", 0), 0u) << r.err;
  Outcome version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("Quillfane quill ", 0), 0u) << version.out;
  EXPECT_EQ(run({"--version", "x"}).status, 1);
}

TEST_F(RunnerTest, MissingFile) {
  Outcome r = run({file("missing.lua")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "quill: cannot open " + file("missing.lua") + ": No such file or directory\n");
}

TEST_F(RunnerTest, StandardInput) {
  Outcome dash = run({"-"}, "print(1 + 1)\n");
  EXPECT_EQ(dash.status, 0) << dash.err;
  EXPECT_EQ(dash.out, "2\n");
  Outcome none = run({}, "print('piped')\n");  // no terminal: the input is a script
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "piped\n");
  Outcome failing = run({"-"}, "error('from stdin', 0)\n");
  EXPECT_EQ(failing.status, 1);
  EXPECT_EQ(failing.err, "quill: from stdin\n");
}

TEST_F(RunnerTest, ListingAndBinaryChunk) {
  write_file(file("prog.lua"), "local function double(x) return x * 2 end\nprint(double(21))\n");
  Outcome listing = run({"-l", file("prog.lua")});
  EXPECT_EQ(listing.status, 0) << listing.err;
  EXPECT_NE(listing.out.find("RETURN"), std::string::npos) << listing.out;
  EXPECT_NE(listing.out.find("MUL"), std::string::npos) << listing.out;  // the nested function too

  Outcome dump = run({"-o", file("prog.out"), file("prog.lua")});
  EXPECT_EQ(dump.status, 0) << dump.err;
  // The octal escape is the ESC byte that opens the signature of a precompiled chunk.
  EXPECT_EQ(read_file(file("prog.out")).substr(0, 4), "\033Lua");
  Outcome binary = run({file("prog.out")});
  EXPECT_EQ(binary.status, 0) << binary.err;
  EXPECT_EQ(binary.out, "42\n");
}

TEST_F(RunnerTest, BadUsage) {
  Outcome r = run({"-z"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("usage: quill"), std::string::npos);
  Outcome syntax = run({"-l", file("missing.lua")});
  EXPECT_EQ(syntax.status, 1);
  EXPECT_EQ(syntax.err.rfind("quill: cannot open", 0), 0u);
}

}  // namespace
