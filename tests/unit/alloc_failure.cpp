// alloc_failure.cpp — every script test run with its n-th allocation refused.
//
// For each script of tests/scripts the allocator refuses the n-th growing request
// (n = 1, 2, 3, …: every point for the small scripts, a dense even sample for the
// large ones, whose first points — state creation and the libraries — are always
// all covered). Each run must end in success, in the "not enough memory" error, or
// in the script's own report of checks that failed because one of its protected
// calls caught that error; the state must then still run a chunk correctly, and
// closing it must give back every byte, each block freed with the size it was
// allocated with. A second pass refuses every request from the n-th on, so the
// error paths themselves run out of memory.
//
// The runs are spread over a few worker processes, a run at a time, so a large
// script's points keep all of them busy.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "quill_aux.h"
#include "quill.h"
#include "quill_libs.h"

namespace {

// Every block carries its size in a header, so the sizes the interpreter passes back
// are checked at no cost per lookup.
struct FailingAllocator {
  long requests = 0;        // growing requests so far
  long fail_from = -1;      // refuse this request (1-based); -1 never
  bool persistent = false;  // also refuse every later growing request
  long refusals = 0;
  bool failed_check = false;  // the script printed a failed check
  size_t outstanding = 0;   // bytes held
  long size_mismatches = 0;
};

constexpr size_t HEADER = 16;

void *failing_alloc(void *ud, void *block, size_t old_size, size_t new_size) {
  FailingAllocator *a = static_cast<FailingAllocator *>(ud);
  char *raw = block ? static_cast<char *>(block) - HEADER : nullptr;
  if (raw != nullptr) {
    size_t recorded;
    memcpy(&recorded, raw, sizeof recorded);
    if (recorded != old_size) a->size_mismatches++;
    old_size = recorded;
  } else {
    old_size = 0;
  }
  if (new_size == 0) {
    a->outstanding -= old_size;
    free(raw);
    return nullptr;
  }
  if (new_size > old_size) {
    a->requests++;
    bool refuse = a->fail_from > 0 && (a->requests == a->fail_from || (a->persistent && a->requests > a->fail_from));
    if (refuse) {
      a->refusals++;
      return nullptr;
    }
  }
  char *grown = static_cast<char *>(realloc(raw, new_size + HEADER));
  if (grown == nullptr) return nullptr;
  memcpy(grown, &new_size, sizeof new_size);
  a->outstanding = a->outstanding - old_size + new_size;
  return grown + HEADER;
}

std::filesystem::path scripts_folder() {
  return std::filesystem::path(__FILE__).parent_path().parent_path() / "scripts";
}

// Script tests by file name, as ctest runs them (temporary files start with "_").
std::vector<std::string> script_names() {
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(scripts_folder())) {
    std::string name = entry.path().filename().string();
    if (entry.path().extension() == ".lua" && name[0] != '_') names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// print notes a failed check, then prints as usual (the workers' output goes to the
// null device).
int noting_print(lua_State *L) {
  void *ud = nullptr;
  lua_getallocf(L, &ud);
  for (int i = 1; i <= lua_gettop(L); i++) {
    const char *text = lua_type(L, i) == LUA_TSTRING ? lua_tostring(L, i) : nullptr;
    if (text != nullptr && strncmp(text, "FAIL ", 5) == 0) static_cast<FailingAllocator *>(ud)->failed_check = true;
  }
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, 0);
  return 0;
}

// Ends scripts that a swallowed refusal sent into an endless loop.
void budget_hook(lua_State *L, lua_Debug *) { luaL_error(L, "instruction budget spent"); }

int open_libraries(lua_State *L) {
  // QUILL_COLLECTOR=generational: the same runs with the collector in that mode, as
  // the runner does.
  const char *collector = getenv("QUILL_COLLECTOR");
  if (collector != nullptr && strcmp(collector, "generational") == 0) lua_gc(L, LUA_GCGEN, 0);
  // The libraries quill opens, which the scripts are written for.
  static const lua_CFunction openers[] = {luaopen_base, luaopen_package, luaopen_table, luaopen_io,
                                          luaopen_os,   luaopen_string,  luaopen_math,  luaopen_debug};
  for (lua_CFunction opener : openers) {
    lua_pushcfunction(L, opener);
    lua_call(L, 0, 0);
  }
  lua_getglobal(L, "print");
  lua_pushcclosure(L, noting_print, 1);
  lua_setglobal(L, "print");
  // Randomised scripts run a tenth of their rounds (rounds() of lib/check.lua).
  lua_pushboolean(L, 1);
  lua_setglobal(L, "SHORT_RUN");
  return 0;
}

// Opens the libraries, then loads and runs the script named by the light userdata.
int run_protected(lua_State *L) {
  const char *name = static_cast<const char *>(lua_touserdata(L, 1));
  lua_settop(L, 0);
  open_libraries(L);
  if (luaL_loadfile(L, name) != 0) return lua_error(L);
  lua_call(L, 0, 0);
  return 0;
}

// A chunk that needs no library and no global: the script may have changed both.
bool state_still_computes(lua_State *L, std::string *why) {
  static const char probe[] =
      "local t = {} for i = 1, 100 do t[i] = i .. '' end "
      "local n = 0 for i = 1, 100 do n = n + #t[i] end return n";
  lua_settop(L, 0);
  if (luaL_loadbuffer(L, probe, sizeof probe - 1, "=probe") != 0 || lua_pcall(L, 0, 1, 0) != 0) {
    *why = std::string("the probe failed: ") + (lua_tostring(L, -1) ? lua_tostring(L, -1) : "?");
    return false;
  }
  if (lua_tonumber(L, -1) != 192) {
    *why = "the probe computed a wrong result";
    return false;
  }
  lua_settop(L, 0);
  return true;
}

struct Outcome {
  bool finished = false;  // the script ran to its end
  bool other_error = false;  // ended in an error of the script's own after a refusal
  long requests = 0;      // growing requests of the whole run
  std::string fault;      // empty when the run behaved
};

// One run of the script with the allocator set up as given.
Outcome run_script(const std::string &name, long fail_from, bool persistent) {
  Outcome out;
  FailingAllocator a;
  a.fail_from = fail_from;
  a.persistent = persistent;
  lua_State *L = lua_newstate(failing_alloc, &a);
  if (L == nullptr) {
    if (a.outstanding != 0) out.fault = "a failed lua_newstate left bytes allocated";
    return out;
  }
  // Everything runs protected: the API's own allocations (a chunk name, a library
  // table) raise memory errors too.
  lua_sethook(L, budget_hook, LUA_MASKCOUNT, 100000000);
  int status = lua_cpcall(L, run_protected, const_cast<char *>(name.c_str()));
  a.fail_from = -1;  // from here on the harness itself allocates
  out.requests = a.requests;
  if (status == 0) {
    out.finished = true;
  } else {
    const char *message = lua_tostring(L, -1);
    std::string text = message ? message : "(not a string)";
    size_t at = text.rfind("not enough memory");
    // A script may re-raise a caught memory error with its position in front.
    bool memory = at != std::string::npos && at + 17 == text.size();
    bool swallowed = text == "some checks failed" && a.failed_check;
    if (a.refusals == 0) {
      out.fault = "failed although no request was refused: " + text;
    } else if (!memory && !swallowed) {
      // A refusal caught by the script's own pcall, load or resume becomes the
      // script's own failure; only with every later request refused too must the
      // run end in the memory error itself.
      if (persistent || message == nullptr) out.fault = "ended in status " + std::to_string(status) + ": " + text;
      else out.other_error = true;
    }
  }
  std::string why;
  if (out.fault.empty() && !state_still_computes(L, &why)) out.fault = why;
  lua_close(L);
  if (out.fault.empty() && a.outstanding != 0)
    out.fault = "closing left " + std::to_string(a.outstanding) + " bytes allocated";
  if (out.fault.empty() && a.size_mismatches != 0) out.fault = "blocks freed or resized with a wrong old size";
  return out;
}

// Requests made by state creation and the libraries: the same for every script, so
// they are all covered once, with the first script.
long setup_requests() {
  FailingAllocator a;
  lua_State *L = lua_newstate(failing_alloc, &a);
  EXPECT_EQ(lua_cpcall(L, open_libraries, nullptr), 0);
  long n = a.requests;
  lua_close(L);
  return n;
}

// How densely each pass samples: every point of a script up to `every_point_limit`
// requests past the set-up, else `sample` points spread evenly over them.
struct Density {
  long every_point_limit;
  long sample;
};

std::vector<long> failure_points(long setup, long requests, bool with_setup, Density d) {
  std::vector<long> points;
  if (with_setup)
    for (long n = 1; n <= setup; n++) points.push_back(n);
  long span = requests - setup;
  if (span <= d.every_point_limit) {
    for (long n = setup + 1; n <= requests; n++) points.push_back(n);
  } else {
    for (long i = 0; i < d.sample; i++) points.push_back(setup + 1 + span * i / d.sample);
  }
  return points;
}

struct Report {
  std::vector<std::string> faults;
  long runs = 0;
  long script_errors = 0;  // refusals a script caught and failed on
};

// One unit of work for a worker: a run of one script with the given request refused
// (-1: a clean run, which counts the script's requests).
struct Item {
  size_t script;
  long point;
};

// What the workers share with the parent (a shared mapping): the next item to take
// and, per worker, the item in progress, named when a worker dies.
struct SharedProgress {
  std::atomic<size_t> next_item;
  size_t current[64];
};

constexpr size_t NO_ITEM = ~size_t(0);

// Runs every item in a few worker processes, each taking the next item as it gets
// free, so that the many points of one large script spread over all of them. Each
// worker has its own random generator (shared by all states of a process) and
// standard output. run writes its findings as lines to the worker's pipe; the
// parent gets every line, and one for each worker that died, naming its item.
void run_in_workers(const std::vector<std::string> &names, const std::vector<Item> &items,
                    const std::function<void(const Item &, FILE *)> &run, const std::function<void(FILE *)> &finish,
                    std::vector<std::string> *lines) {
  void *shared = mmap(nullptr, sizeof(SharedProgress), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  SharedProgress *progress = new (shared) SharedProgress{};
  int count = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 64u));
  std::vector<pid_t> pids;
  std::vector<FILE *> pipes;
  fflush(stdout);
  for (int k = 0; k < count; k++) {
    progress->current[k] = NO_ITEM;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      int null_device = open("/dev/null", O_WRONLY);
      dup2(null_device, STDOUT_FILENO);
      FILE *out = fdopen(fds[1], "w");
      for (size_t i; (i = progress->next_item++) < items.size();) {
        progress->current[k] = i;
        run(items[i], out);
      }
      progress->current[k] = NO_ITEM;
      finish(out);
      fclose(out);
#if defined(__SANITIZE_ADDRESS__)
      __lsan_do_leak_check();  // a leak ends the worker with an error status
#endif
      _exit(0);
    }
    close(fds[1]);
    pids.push_back(pid);
    pipes.push_back(fdopen(fds[0], "r"));
  }
  for (int k = 0; k < count; k++) {
    char line[1024];
    while (fgets(line, sizeof line, pipes[k]) != nullptr) lines->push_back(std::string(line, strcspn(line, "\n")));
    fclose(pipes[k]);
    int status = 0;
    waitpid(pids[k], &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      size_t i = progress->current[k];
      lines->push_back("fault a worker died (status " + std::to_string(status) + ")" +
                       (i < items.size() ? " in " + names[items[i].script] + " refusing request " +
                                               std::to_string(items[i].point)
                                         : std::string()));
    }
  }
  munmap(shared, sizeof(SharedProgress));
}

// Runs every script once cleanly, then every failure point of every script, each
// pass spread over the workers.
void run_all(bool persistent, Density density, Report *report) {
  std::vector<std::string> names = script_names();
  ASSERT_FALSE(names.empty());
  long setup = setup_requests();

  std::vector<Item> clean_items;
  for (size_t i = 0; i < names.size(); i++) clean_items.push_back({i, -1});
  std::vector<std::string> lines;
  run_in_workers(
      names, clean_items,
      [&](const Item &item, FILE *out) {
        Outcome clean = run_script(names[item.script], -1, false);
        if (!clean.finished || !clean.fault.empty())
          fprintf(out, "fault %s: the clean run failed: %s\n", names[item.script].c_str(), clean.fault.c_str());
        else
          fprintf(out, "clean %zu %ld\n", item.script, clean.requests);
      },
      [](FILE *) {}, &lines);
  std::vector<Item> items;
  for (const std::string &line : lines) {
    size_t script;
    long requests;
    if (sscanf(line.c_str(), "clean %zu %ld", &script, &requests) == 2) {
      for (long n : failure_points(setup, requests, script == 0, density)) items.push_back({script, n});
    } else {
      report->faults.push_back(line.substr(6));
    }
  }

  // Each worker counts its runs; a script's faults are reported up to three.
  long runs = 0, script_errors = 0;
  lines.clear();
  run_in_workers(
      names, items,
      [&](const Item &item, FILE *out) {
        Outcome o = run_script(names[item.script], item.point, persistent);
        runs++;
        if (o.other_error) script_errors++;
        if (!o.fault.empty())
          fprintf(out, "fault %zu %s refusing request %ld: %s\n", item.script, names[item.script].c_str(), item.point,
                  o.fault.c_str());
      },
      [&](FILE *out) { fprintf(out, "runs %ld %ld\n", runs, script_errors); }, &lines);
  std::vector<int> faults_per_script(names.size());
  for (const std::string &line : lines) {
    long worker_runs, worker_errors;
    size_t script, text_at = 0;
    if (sscanf(line.c_str(), "runs %ld %ld", &worker_runs, &worker_errors) == 2) {
      report->runs += worker_runs;
      report->script_errors += worker_errors;
    } else if (sscanf(line.c_str(), "fault %zu %zn", &script, &text_at) == 1 && text_at > 0 && script < names.size()) {
      if (faults_per_script[script]++ < 3) report->faults.push_back(line.substr(text_at));
    } else {
      report->faults.push_back(line.rfind("fault ", 0) == 0 ? line.substr(6) : line);
    }
  }
}

// The sanitizer build runs about ten times slower: it samples less densely.
#if defined(__SANITIZE_ADDRESS__)
constexpr Density ONE_REFUSAL = {400, 160};
constexpr Density FROM_ONE_ON = {150, 60};
#else
constexpr Density ONE_REFUSAL = {2000, 800};
constexpr Density FROM_ONE_ON = {800, 300};
#endif

class AllocationFailure : public ::testing::Test {
 protected:
  void SetUp() override {
    // The scripts load their helper and each other by paths relative to their folder.
    ASSERT_EQ(chdir(scripts_folder().c_str()), 0);
  }
};

TEST_F(AllocationFailure, EveryScriptSurvivesARefusedRequest) {
  Report report;
  run_all(false, ONE_REFUSAL, &report);
  for (const std::string &f : report.faults) ADD_FAILURE() << f;
  EXPECT_GT(report.runs, 2000);
  printf("runs with one refused request: %ld (%ld ended in the script's own error)\n", report.runs,
         report.script_errors);
}

TEST_F(AllocationFailure, EveryScriptSurvivesRunningOutOfMemory) {
  Report report;
  run_all(true, FROM_ONE_ON, &report);
  for (const std::string &f : report.faults) ADD_FAILURE() << f;
  EXPECT_GT(report.runs, 1000);
  printf("runs out of memory from a request on: %ld\n", report.runs);
}

}  // namespace
