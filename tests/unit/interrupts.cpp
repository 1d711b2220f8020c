// Interrupting a running interpreter (quill_interrupt): the armed hook reaches loops
// in every place a script can run — the main thread, caught errors, coroutines
// nested in coroutines, finalisers, message handlers, pattern matching — and a
// signal handler may arm it. Also: a message handler runs with the hooks of its
// protected call, so a count-hook budget cannot be escaped through it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/time.h>

#include <string>

#include "quill_aux.h"
#include "quill.h"
#include "quill_libs.h"

namespace {

void raise_interrupted(lua_State *L, lua_Debug *) {
  lua_pushstring(L, "interrupted");
  lua_error(L);
}

int arm(lua_State *L) {
  quill_interrupt(L, raise_interrupted);
  return 0;
}

lua_State *new_state() {
  lua_State *L = luaL_newstate();
  for (lua_CFunction open : {luaopen_base, luaopen_table, luaopen_string, luaopen_math}) {
    lua_pushcfunction(L, open);
    lua_call(L, 0, 0);
  }
  lua_register(L, "arm", arm);
  return L;
}

std::string text(lua_State *L) {
  const char *s = lua_tostring(L, -1);
  return s ? s : "(not a string)";
}

// Every case loops for ever once armed; the watchdog of the signal test below is
// not needed here because the interrupt fires at the instruction after arm().
TEST(Interrupt, EndsALoopWhereverTheScriptRuns) {
  const struct {
    const char *what, *code;
  } cases[] = {
      {"main thread", "arm() while true do end"},
      {"errors caught in a loop", "arm() while true do pcall(function() while true do end end) end"},
      {"coroutine in a coroutine",
       "coroutine.wrap(function()"
       "  coroutine.wrap(function() arm() while true do end end)()"
       "  while true do end end)() while true do end"},
      {"coroutine that catches its resumer's error",
       "local co = coroutine.create(function() arm() while true do end end)"
       "while true do coroutine.resume(co) co = coroutine.create(function() while true do end end) end"},
      {"finaliser",
       "local u = newproxy(true) getmetatable(u).__gc = function() arm() while true do end end "
       "u = nil collectgarbage()"},
      {"message handler", "arm() xpcall(function() error('x') end, function(m) while true do end end)"},
      {"message handler of an error raised by the interrupt",
       "xpcall(function() arm() while true do end end, function(m) while true do end end) while true do end"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    lua_State *L = new_state();
    ASSERT_EQ(luaL_loadstring(L, c.code), 0);
    int status = lua_pcall(L, 0, 0, 0);
    EXPECT_NE(status, 0);
    // coroutine.wrap puts a position before the message; a message handler that the
    // interrupt keeps failing ends as a failed handler.
    std::string message = text(L);
    bool interrupted = message.size() >= 11 && message.compare(message.size() - 11, 11, "interrupted") == 0;
    EXPECT_TRUE(interrupted || message == "error in error handling") << message;

    // Disarmed, the state runs again, also a coroutine made while it was armed.
    quill_interrupt(L, nullptr);
    ASSERT_EQ(luaL_loadstring(L, "local n = 0 for i = 1, 1000 do n = n + i end "
                                 "return n + coroutine.wrap(function() return 1 end)()"),
              0);
    ASSERT_EQ(lua_pcall(L, 0, 1, 0), 0) << text(L);
    EXPECT_EQ(lua_tonumber(L, -1), 500501);
    lua_close(L);
  }
}

// Backtracking that runs no instruction for a very long time polls for interrupts.
TEST(Interrupt, EndsALongPatternMatch) {
  lua_State *L = new_state();
  lua_getglobal(L, "string");
  lua_getfield(L, -1, "find");
  lua_pushstring(L, std::string(40, 'a').c_str());
  std::string pattern;
  for (int i = 0; i < 40; i++) pattern += "a*";
  lua_pushstring(L, (pattern + "b").c_str());
  quill_interrupt(L, raise_interrupted);
  EXPECT_EQ(lua_pcall(L, 2, 1, 0), LUA_ERRRUN);
  EXPECT_EQ(text(L), "interrupted");
  lua_close(L);
}

// Armed from a signal handler while the script loops, as a host does.
lua_State *signalled_state = nullptr;
void on_timer(int) { quill_interrupt(signalled_state, raise_interrupted); }

// The repeat loops close through a comparison's jump back and nothing else; each
// ends by itself after some 2e9 passes (far longer than the timer), so a missed
// interrupt fails the test rather than hanging it.
TEST(Interrupt, ASignalHandlerMayArmIt) {
  const char *const loops[] = {
      "local t = {} while true do t[#t % 100 + 1] = {} end",
      "local x, limit = 0, 2e9 repeat x = x + 1 until limit < x",
      "local x, limit = 0, 2e9 repeat x = x + 1 until not (x <= limit)",
      "local x = 0 repeat x = x + 1 until x == 2e9",
  };
  for (const char *code : loops) {
    SCOPED_TRACE(code);
    lua_State *L = new_state();
    signalled_state = L;
    struct sigaction action = {};
    action.sa_handler = on_timer;
    sigemptyset(&action.sa_mask);
    struct sigaction old_action;
    ASSERT_EQ(sigaction(SIGALRM, &action, &old_action), 0);
    itimerval timer = {};
    timer.it_value.tv_usec = 50000;
    ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);
    ASSERT_EQ(luaL_loadstring(L, code), 0);
    EXPECT_EQ(lua_pcall(L, 0, 0, 0), LUA_ERRRUN);
    EXPECT_EQ(text(L), "interrupted");
    sigaction(SIGALRM, &old_action, nullptr);
    lua_close(L);
  }
}

// A count hook that allows a budget of calls, then raises at each further call.
int budget_calls = 0;
void budget_hook(lua_State *L, lua_Debug *) {
  if (++budget_calls > 50) luaL_error(L, "budget exhausted");
}

void watchdog_fired(int) { quill_interrupt(signalled_state, raise_interrupted); }

// The handler of an error that the budget hook raised runs with hooks on, so the
// budget stops a handler that loops too. A watchdog signal ends the run if it does
// not; its message then fails the test.
TEST(Interrupt, MessageHandlerCannotEscapeACountHookBudget) {
  lua_State *L = new_state();
  signalled_state = L;
  struct sigaction action = {};
  action.sa_handler = watchdog_fired;
  sigemptyset(&action.sa_mask);
  struct sigaction old_action;
  ASSERT_EQ(sigaction(SIGALRM, &action, &old_action), 0);
  itimerval timer = {};
  timer.it_value.tv_sec = 10;
  ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);

  budget_calls = 0;
  lua_sethook(L, budget_hook, LUA_MASKCOUNT, 100);
  ASSERT_EQ(luaL_loadstring(L, "local ok, e = xpcall(function() while true do end end, "
                               "  function(m) while true do end end) "
                               "return e"),
            0);
  ASSERT_EQ(lua_pcall(L, 0, 1, 0), 0) << text(L);
  EXPECT_EQ(text(L), "error in error handling");

  lua_sethook(L, nullptr, 0, 0);

  timer.it_value.tv_sec = 0;
  setitimer(ITIMER_REAL, &timer, nullptr);
  sigaction(SIGALRM, &old_action, nullptr);
  lua_close(L);
}

}  // namespace
