// state.cpp — creating and closing an interpreter, and coroutine threads.
//
// The main thread and the shared state are one allocation. Opening runs in a
// protected run so that running out of memory half-way frees what was made and
// returns null instead of reaching the panic path.
#include <new>

#include "compiler/lexer.h"
#include "runtime/stream.h"
#include "runtime/call.h"
#include "runtime/function.h"
#include "runtime/gc.h"
#include "runtime/memory.h"
#include "runtime/strings.h"
#include "runtime/table.h"
#include "runtime/vm.h"

// The one block holding an interpreter's main thread and shared state.
struct StateBlock {
  lua_State thread;
  SharedState shared;
};

// Fields of a thread with no stack yet: consistent for the collector and for
// freeing, so a memory error while its stack is made leaves nothing broken.
static void init_thread_fields(lua_State *th, SharedState *g) {
  th->status = 0;
  th->top = nullptr;
  th->base = nullptr;
  th->shared = g;
  th->ci = nullptr;
  th->saved_pc = nullptr;
  th->stack_last = nullptr;
  th->stack = nullptr;
  th->end_ci = nullptr;
  th->base_ci = nullptr;
  th->stack_size = 0;
  th->ci_count = 0;
  th->native_depth = 0;
  th->resume_depth = 0;
  th->hook_mask = 0;
  th->allow_hook = 1;
  th->hook_yielded = 0;
  th->base_hook_count = 0;
  th->hook_count = 0;
  th->hook = nullptr;
  set_nil(&th->globals);
  set_nil(&th->env_scratch);
  th->open_upvalues = nullptr;
  th->gray_link = nullptr;
  th->recovery = nullptr;
  th->error_handler = 0;
  th->handler_allow_hook = 1;
  th->resumer = nullptr;
}

// Call records and stack of a new thread; L pays for them.
static void init_stack(lua_State *L, lua_State *th) {
  CallRecord *records = allocate_array<CallRecord>(L, BASIC_CI_COUNT);
  for (int i = 0; i < BASIC_CI_COUNT; i++) records[i] = CallRecord{nullptr, nullptr, nullptr, nullptr, 0, 0};
  th->base_ci = records;
  th->ci = records;
  th->ci_count = BASIC_CI_COUNT;
  th->end_ci = records + BASIC_CI_COUNT - 1;
  int size = BASIC_STACK_SIZE + STACK_RESERVE;
  ScriptValue *stack = allocate_array<ScriptValue>(L, static_cast<size_t>(size));
  for (int i = 0; i < size; i++) set_nil(&stack[i]);
  th->stack = stack;
  th->stack_size = size;
  th->stack_last = stack + size - STACK_RESERVE - 1;
  CallRecord *ci = th->ci;
  ci->func = stack;  // the first frame's function slot holds nil
  th->top = stack + 1;
  th->base = ci->base = th->top;
  ci->top = th->top + LUA_MINSTACK;
}

static void free_stack(lua_State *L, lua_State *th) {
  if (th->base_ci != nullptr) free_array(L, th->base_ci, static_cast<size_t>(th->ci_count));
  if (th->stack != nullptr) free_array(L, th->stack, static_cast<size_t>(th->stack_size));
}

static StringObject *intern_fixed(lua_State *L, const char *text) {
  StringObject *s = intern_cstring(L, text);
  s->mark |= MARK_FIXED;
  return s;
}

// Everything that can run out of memory while an interpreter opens.
static void open_state(lua_State *L, void *) {
  SharedState *g = G(L);
  init_stack(L, L);
  set_table(&L->globals, new_table(L, 0, 2));
  set_table(&g->registry, new_table(L, 0, 2));
  resize_string_table(L, 32);
  for (int e = 0; e < EV_COUNT; e++) g->event_names[e] = intern_fixed(L, event_name_texts[e]);
  init_reserved_words(L);
  // Raising the memory error must never need an allocation.
  intern_fixed(L, "not enough memory");
  g->gc_threshold = 4 * g->total_bytes;
}

// Frees every object, the string table, the scratch buffer, the main thread's stack
// and finally the shared block itself.
static void free_state(lua_State *L) {
  SharedState *g = G(L);
  free_all_objects(L);
  if (g->strings.buckets != nullptr) free_array(L, g->strings.buckets, static_cast<size_t>(g->strings.size));
  g->strings.buckets = nullptr;
  g->strings.size = 0;
  buffer_free(L, &g->scratch);
  free_stack(L, L);
  g->alloc(g->alloc_ud, L, sizeof(StateBlock), 0);
}

lua_State *lua_newstate(lua_Alloc f, void *ud) {
  void *block = f(ud, nullptr, 0, sizeof(StateBlock));
  if (block == nullptr) return nullptr;
  StateBlock *sb = new (block) StateBlock;
  lua_State *L = &sb->thread;
  SharedState *g = &sb->shared;

  init_thread_fields(L, g);
  L->next = nullptr;
  L->tag = LUA_TTHREAD;
  L->mark = MARK_WHITE0 | MARK_FIXED | MARK_SUPER_FIXED;

  g->strings.buckets = nullptr;
  g->strings.count = 0;
  g->strings.size = 0;
  g->alloc = f;
  g->alloc_ud = ud;
  g->current_white = MARK_WHITE0 | MARK_FIXED;
  g->gc_state = GC_PAUSE;
  g->sweep_string_pos = 0;
  g->all_objects = L;
  g->sweep_pos = &g->all_objects;
  g->gray = nullptr;
  g->gray_again = nullptr;
  g->weak = nullptr;
  g->to_finalise = nullptr;
  buffer_init(&g->scratch);
  g->gc_threshold = 0;
  g->total_bytes = sizeof(StateBlock);
  g->gc_estimate = 0;
  g->gc_debt = 0;
  g->gc_stopped = false;
  g->gc_pause = 200;
  g->gc_step_mul = 200;
  g->gc_generational = false;
  g->gc_minor = false;
  g->young_end = nullptr;
  g->young_userdata_end = nullptr;
  g->gc_major_base = 0;
  g->gc_stepped_majors = false;
  g->gc_major_phase = MAJOR_NONE;
  g->gc_major_remarks = 0;
  g->panic = nullptr;
  set_nil(&g->registry);
  g->main_thread = L;
  UpvalueObject *sentinel = &g->upvalue_sentinel;
  sentinel->next = nullptr;
  sentinel->tag = TAG_UPVALUE;
  sentinel->mark = 0;
  sentinel->value = nullptr;
  sentinel->open.prev = sentinel;
  sentinel->open.next = sentinel;
  for (int i = 0; i < BASIC_TYPE_COUNT; i++) g->type_metatables[i] = nullptr;
  for (int i = 0; i < EVENT_COUNT; i++) g->event_names[i] = nullptr;
  g->interrupt_hook = nullptr;
  g->running = nullptr;

  if (protected_run(L, open_state, nullptr) != 0) {
    free_state(L);
    return nullptr;
  }
  return L;
}

static void finalise_all(lua_State *L, void *) { run_all_finalisers(L); }

// Rounds of finalisation at close: each round runs the finalisers of the userdata
// that the previous round's finalisers made. The bound ends a chain of finalisers
// that always make another; what is left then is freed without its finaliser.
constexpr int CLOSE_FINALISER_ROUNDS = 100;

void lua_close(lua_State *L) {
  L = G(L)->main_thread;
  close_upvalues(L, L->stack);
  L->error_handler = 0;
  for (int round = 0; round < CLOSE_FINALISER_ROUNDS; round++) {
    separate_userdata(L, true);  // reachable or not, every pending __gc runs
    if (G(L)->to_finalise == nullptr) break;
    // A finaliser that fails has already left the schedule, so this ends.
    do {
      L->ci = L->base_ci;
      L->base = L->top = L->ci->base;
      L->native_depth = 0;
      L->resume_depth = 0;
    } while (protected_run(L, finalise_all, nullptr) != 0);
  }
  free_state(L);
}

lua_State *new_thread(lua_State *L) {
  lua_State *th = static_cast<lua_State *>(reallocate(L, nullptr, 0, sizeof(lua_State)));
  init_thread_fields(th, G(L));
  link_object(L, th, LUA_TTHREAD);
  th->globals = L->globals;
  th->hook_mask = L->hook_mask;
  th->base_hook_count = L->base_hook_count;
  th->hook = L->hook;
  th->hook_count = th->base_hook_count;
  init_stack(L, th);
  return th;
}

void free_thread(lua_State *L, lua_State *thread) {
  close_upvalues(thread, thread->stack);
  free_stack(L, thread);
  free_block(L, thread, sizeof(lua_State));
}
