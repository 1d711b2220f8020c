// tests/engine/net_fixture.h — what the multiplayer tests share: free UDP ports on
// 127.0.0.1, quillfane processes started in their own data trees and waited for
// with a bound, and a game's event log read from the file it keeps in "base".
//
// Games in these tests log through a small script helper (EVENT_LOG below) that
// rewrites its file in base/ on every line: standard output of a child is buffered
// until it exits, the file is there at once.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "fixture.h"

// A UDP port on 127.0.0.1 that nothing is bound to right now.
static inline int free_udp_port(void) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t size = sizeof address;
  if (bind(s, (sockaddr *)&address, sizeof address) != 0 || getsockname(s, (sockaddr *)&address, &size) != 0) {
    close(s);
    return -1;
  }
  close(s);
  return ntohs(address.sin_port);
}

// Script text that gives a game log(line): printed, and the whole log so far written
// to base/server-events.txt or base/client-events.txt (a listen server has both).
static const char *const EVENT_LOG = R"(
local events = {}
function log(...)
  local parts = {}
  for i = 1, select("#", ...) do parts[i] = tostring((select(i, ...))) end
  events[#events + 1] = table.concat(parts, " ")
  print(events[#events])
  local f = io.open(SERVER and "server-events.txt" or "client-events.txt", IO.WRITE)
  f:putstr(table.concat(events, "\n") .. "\n")
  f:close()
end
)";

// A game tree for the network tests: Config.lua, the Loading picture and init.lua.
static inline void write_net_game(const DataTree &tree, const std::string &config, const std::string &init) {
  tree.write("Config.lua", "Render = { Resolution = { 640, 480 } }\n" + config);
  tree.write("data/Loading.bmp", make_bmp8(2, 2, std::string("\1\1\1\1", 4), {{0, 0, 0}, {255, 255, 255}}));
  tree.write("data/init.lua", std::string(EVENT_LOG) + init);
  std::filesystem::create_directories(tree.root / "base");
}

// A quillfane process (or a forked child running the engine) in a tree, its output
// going to files there.
struct Quillfane {
  pid_t pid = -1;
  std::string dir;
  ChildResult result = {0, "", ""};
  bool finished = false;

  Quillfane(const DataTree &tree, std::vector<std::string> args = {}) : dir(tree.root.string()) {
    pid = start_child(dir, [&] {
      std::vector<char *> argv = {(char *)QUILLFANE_BIN};
      for (std::string &a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(QUILLFANE_BIN, argv.data());
      _exit(98);
    });
  }
  // A forked child that runs body in the tree (output to files there) and exits 0.
  struct Engine {
    std::function<void()> body;
  };
  Quillfane(const DataTree &tree, const Engine &engine) : dir(tree.root.string()) {
    pid = start_child(dir, engine.body);
  }
  ~Quillfane() {
    if (!finished && pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }

  // Waits at most `seconds` for the process to end (then kills it: exit code -9).
  const ChildResult &wait(double seconds = 60) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!poll()) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        reaped(status);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return result;
  }

  void signal(int sig) const { kill(pid, sig); }

  // The game's event logs so far (the server's, then the client's), and standard
  // output so far. A game rewrites a log whole on every line, so a read can meet it
  // truncated or half written; a log only grows, so the longest read of each is kept.
  std::string events() {
    return longest(&seen_server, read_whole_file(dir + "/base/server-events.txt")) +
           longest(&seen_client, read_whole_file(dir + "/base/client-events.txt"));
  }
  std::string output() const { return finished ? result.out : read_whole_file(dir + "/.child-out"); }

  // Waits at most `seconds` until the event log (or, with in_output, standard
  // output) holds text; false when it did not.
  bool wait_for(const std::string &text, double seconds = 30, bool in_output = false) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      bool gone = poll();
      if ((in_output ? output() : events()).find(text) != std::string::npos) return true;
      if (gone || std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  std::string seen_server, seen_client;
  static const std::string &longest(std::string *seen, const std::string &now) {
    if (now.size() > seen->size()) *seen = now;
    return *seen;
  }

  // Whether the process has ended (reaping it the first time).
  bool poll() {
    if (finished) return true;
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) != pid) return false;
    reaped(status);
    return true;
  }
  void reaped(int status) {
    finished = true;
    result = collect_child(dir, status);
  }
};

// The occurrences of text in s.
static inline int count_of(const std::string &s, const std::string &text) {
  int n = 0;
  for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + 1)) n++;
  return n;
}

// Waits at most `seconds` until a client has logged a whole line "uid N ..." and
// returns N, or 0.
static inline int wait_for_uid(Quillfane &client, double seconds = 30) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    std::string events = client.events();
    size_t at = events.find("uid ");
    if (at != std::string::npos && events.find('\n', at) != std::string::npos) return atoi(events.c_str() + at + 4);
    if (std::chrono::steady_clock::now() > deadline) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Waits until a server (dedicated or listen) has said that it listens.
static inline bool server_listening(Quillfane &server) {
  return server.wait_for("Server: listening on UDP port", 30, true);
}

// Starts a server on a free UDP port and waits until it listens: start(port) writes
// whatever names the port and starts the process. Another process may take a port
// picked free before the server binds it; the server then ends with "Server: cannot
// listen on UDP port N" and another port is tried. The last server started is
// returned, listening unless something else went wrong (its output tells).
static inline std::unique_ptr<Quillfane> start_listening(int *port,
                                                         const std::function<std::unique_ptr<Quillfane>(int)> &start) {
  std::unique_ptr<Quillfane> server;
  for (int attempt = 0; attempt < 5; attempt++) {
    *port = free_udp_port();
    server = start(*port);
    if (server_listening(*server)) break;
    if (server->wait().err.find("Server: cannot listen on UDP port") == std::string::npos) break;
  }
  return server;
}
