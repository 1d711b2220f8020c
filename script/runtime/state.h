// state.h — the per-thread state, the state shared by all threads of one interpreter,
// call records, and the creation and closing of interpreters and threads.
#pragma once

#include "runtime/object.h"

struct RecoveryPoint;  // call.h

// One per active call, in a growable array.
struct CallRecord {
  ScriptValue *base;            // first slot of the frame
  ScriptValue *func;            // slot holding the called function
  ScriptValue *top;             // frame limit
  const Instruction *saved_pc;  // script functions: next instruction to run
  int expected_results;         // LUA_MULTRET for all
  int tail_calls;               // tail calls folded into this record
};

// A growable byte buffer: the lexer's token buffer and the shared scratch buffer.
struct ByteBuffer {
  char *bytes;
  size_t length;
  size_t capacity;
};

struct StringTable {
  ObjectHeader **buckets;
  uint32_t count;
  int size;  // a power of two
};

constexpr int EVENT_COUNT = 25;
constexpr int BASIC_TYPE_COUNT = 9;  // tags 0..8 own a per-type metatable slot

// Collector states.
constexpr uint8_t GC_PAUSE = 0;
constexpr uint8_t GC_PROPAGATE = 1;
constexpr uint8_t GC_SWEEP_STRINGS = 2;
constexpr uint8_t GC_SWEEP = 3;
constexpr uint8_t GC_FINALISE = 4;

// Phases of a generational major collection that runs in steps (gc.cpp, "Generations").
constexpr uint8_t MAJOR_NONE = 0;
constexpr uint8_t MAJOR_UNMARK = 1;  // the old generation's marks are undone by a sweep
constexpr uint8_t MAJOR_MARK = 2;    // an incremental mark from the roots
constexpr uint8_t MAJOR_SWEEP = 3;   // the dead are freed; survivors stay marked, that is old

struct SharedState {
  StringTable strings;
  lua_Alloc alloc;
  void *alloc_ud;
  uint8_t current_white;  // one white bit plus MARK_FIXED
  uint8_t gc_state;
  int sweep_string_pos;
  ObjectHeader *all_objects;
  ObjectHeader **sweep_pos;  // the link being swept
  ObjectHeader *gray;
  ObjectHeader *gray_again;
  ObjectHeader *weak;
  ObjectHeader *to_finalise;  // circular list; points at its last element
  ByteBuffer scratch;
  // Byte counts are as wide as the address space: 32 bits wrapped above 4 GiB.
  size_t gc_threshold;
  size_t total_bytes;
  size_t gc_estimate;
  size_t gc_debt;
  bool gc_stopped;  // by lua_gc(LUA_GCSTOP), until LUA_GCRESTART; checks run no step
  int gc_pause;     // percent
  int gc_step_mul;  // percent
  // Generational mode (gc.cpp, "Generations"): off by default.
  bool gc_generational;
  bool gc_minor;                     // a minor collection is marking: separate young userdata only
  ObjectHeader *young_end;           // first old object of the list; the young stand before it
  ObjectHeader *young_userdata_end;  // the same for the userdata behind the main thread (null: none old)
  size_t gc_major_base;              // bytes in use after the last major collection
  bool gc_stepped_majors;            // majors in steps (a game host's choice) or whole
  uint8_t gc_major_phase;            // a major running in steps: MAJOR_NONE, _UNMARK, _MARK or _SWEEP
  uint8_t gc_major_remarks;          // rounds of the gray-again list it propagated before its atomic step
  lua_CFunction panic;
  ScriptValue registry;
  lua_State *main_thread;
  UpvalueObject upvalue_sentinel;  // open upvalues of all threads, doubly linked
  TableObject *type_metatables[BASIC_TYPE_COUNT];
  StringObject *event_names[EVENT_COUNT];
  // Interrupts (quill_interrupt): written by a signal handler, so volatile, and read
  // by it: running is the innermost coroutine being resumed (null when only the
  // thread the host called into runs), and each thread's resumer leads outwards.
  lua_Hook volatile interrupt_hook;  // run at the next instruction of armed threads
  lua_State *volatile running;
};

struct lua_State : ObjectHeader {
  uint8_t status;
  ScriptValue *top;
  ScriptValue *base;
  SharedState *shared;
  CallRecord *ci;
  const Instruction *saved_pc;
  ScriptValue *stack_last;  // last usable slot; 5 reserve slots lie above it
  ScriptValue *stack;
  CallRecord *end_ci;       // last record of the array
  CallRecord *base_ci;
  int stack_size;
  int ci_count;
  uint16_t native_depth;
  uint16_t resume_depth;
  uint8_t hook_mask;
  uint8_t allow_hook;
  uint8_t hook_yielded;  // a count or line hook yielded: its instruction runs hook-free on resume
  int base_hook_count;
  int hook_count;
  lua_Hook hook;
  ScriptValue globals;
  ScriptValue env_scratch;  // LUA_ENVIRONINDEX resolves here
  ObjectHeader *open_upvalues;  // sorted by slot, highest first
  ObjectHeader *gray_link;
  RecoveryPoint *recovery;
  ptrdiff_t error_handler;  // stack offset of the message handler, 0 for none
  uint8_t handler_allow_hook;  // allow_hook when the handler's protected call began
  lua_State *volatile resumer; // while resumed: the running thread it was resumed from
};

// A hook_mask bit beside the API's masks: an interrupt is armed on this thread. The
// instruction loop tests it with the count and line bits, at no extra cost.
constexpr uint8_t MASK_INTERRUPT = 1 << 6;

// hook_mask as a signal handler may have left it: the instruction loop reads it
// afresh at every instruction instead of keeping it in a register.
static inline uint8_t current_hook_mask(const lua_State *L) {
  return *static_cast<const volatile uint8_t *>(&L->hook_mask);
}

constexpr int STACK_RESERVE = 5;
constexpr int BASIC_STACK_SIZE = 2 * LUA_MINSTACK;  // 40 usable slots
constexpr int BASIC_CI_COUNT = 8;
constexpr int MAX_CALL_RECORDS = 20000;

static inline void set_thread(ScriptValue *v, lua_State *th) { set_object(v, th, LUA_TTHREAD); }
static inline lua_State *as_thread(const ScriptValue *v) { return static_cast<lua_State *>(v->value.object); }
static inline SharedState *G(lua_State *L) { return L->shared; }
static inline TableObject *registry_table(lua_State *L) { return as_table(&L->shared->registry); }
static inline TableObject *globals_table(lua_State *L) { return as_table(&L->globals); }

// The closure that a call record is running.
static inline ClosureHeader *ci_function(const CallRecord *ci) { return as_closure(ci->func); }
static inline bool ci_is_script(const CallRecord *ci) {
  return ci->func->tag == LUA_TFUNCTION && !ci_function(ci)->is_native;
}

// Stack offsets survive reallocation of the stack; pointers do not.
static inline ptrdiff_t save_stack(lua_State *L, const ScriptValue *p) {
  return reinterpret_cast<const char *>(p) - reinterpret_cast<const char *>(L->stack);
}
static inline ScriptValue *restore_stack(lua_State *L, ptrdiff_t n) {
  return reinterpret_cast<ScriptValue *>(reinterpret_cast<char *>(L->stack) + n);
}

// Creates a coroutine thread sharing L's interpreter, linked for collection.
lua_State *new_thread(lua_State *L);
// Releases a dead thread (the collector calls it).
void free_thread(lua_State *L, lua_State *thread);
