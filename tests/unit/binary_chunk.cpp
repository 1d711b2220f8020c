// Binary chunks: what the writer emits and in how many calls, that a loaded chunk
// dumps back to the same bytes, and that every corrupt chunk ends in its message.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "compiler/binary_chunk.h"
#include "compiler/parser.h"
#include "quill_aux.h"
#include "runtime/opcodes.h"
#include "runtime/function.h"
#include "runtime/gc.h"
#include "runtime/strings.h"
#include "test_state.h"

namespace {

const std::string HEADER("\x1bLua\x51\x00\x01\x04\x04\x04\x08\x00", 12);

// A function record to serialise; fields as in the chunk, in order.
struct Record {
  bool has_source = true;
  std::string source = "=t";
  int line_defined = 0;
  int last_line_defined = 0;
  int upvalues = 0;
  int params = 0;
  int flags = VF_IS_VARARG;
  int max_stack = 2;
  std::vector<Instruction> code{make_abc(OP_RETURN, 0, 1, 0)};
  std::string constants;  // already serialised, see the helpers below
  int constant_count = 0;
  std::vector<Record> protos;
  std::vector<int> lines{1};
  struct Local {
    std::string name;
    int start, end;
  };
  std::vector<Local> locals;
  std::vector<std::string> upvalue_names;
};

void put_int(std::string &out, int32_t x) { out.append(reinterpret_cast<const char *>(&x), 4); }
void put_string(std::string &out, const std::string &s) {
  put_int(out, static_cast<int32_t>(s.size() + 1));
  out += s;
  out += '\0';
}

void add_number(Record &r, double n) {
  r.constants += '\x03';
  r.constants.append(reinterpret_cast<const char *>(&n), 8);
  r.constant_count++;
}
void add_string(Record &r, const std::string &s) {
  r.constants += '\x04';
  put_string(r.constants, s);
  r.constant_count++;
}

std::string serialise(const Record &r) {
  std::string out;
  if (r.has_source) put_string(out, r.source);
  else put_int(out, 0);
  put_int(out, r.line_defined);
  put_int(out, r.last_line_defined);
  out += static_cast<char>(r.upvalues);
  out += static_cast<char>(r.params);
  out += static_cast<char>(r.flags);
  out += static_cast<char>(r.max_stack);
  put_int(out, static_cast<int>(r.code.size()));
  for (Instruction i : r.code) put_int(out, static_cast<int32_t>(i));
  put_int(out, r.constant_count);
  out += r.constants;
  put_int(out, static_cast<int>(r.protos.size()));
  for (const Record &p : r.protos) out += serialise(p);
  put_int(out, static_cast<int>(r.lines.size()));
  for (int l : r.lines) put_int(out, l);
  put_int(out, static_cast<int>(r.locals.size()));
  for (const Record::Local &l : r.locals) {
    put_string(out, l.name);
    put_int(out, l.start);
    put_int(out, l.end);
  }
  put_int(out, static_cast<int>(r.upvalue_names.size()));
  for (const std::string &u : r.upvalue_names) put_string(out, u);
  return out;
}

std::string chunk(const Record &main) { return HEADER + serialise(main); }

// A record with the given code and a line per instruction.
Record with_code(std::vector<Instruction> code, int max_stack = 4) {
  Record r;
  r.code = std::move(code);
  r.lines.assign(r.code.size(), 1);
  r.max_stack = max_stack;
  return r;
}

struct Bytes {
  const std::string *text;
  size_t block;  // bytes per reader call
  size_t offset;
};

const char *read_bytes(lua_State *, void *ud, size_t *size) {
  auto *b = static_cast<Bytes *>(ud);
  size_t left = b->text->size() - b->offset;
  *size = left < b->block ? left : b->block;
  const char *p = b->text->data() + b->offset;
  b->offset += *size;
  return *size ? p : nullptr;
}

int collect_bytes(lua_State *, const void *p, size_t size, void *ud) {
  static_cast<std::string *>(ud)->append(static_cast<const char *>(p), size);
  return 0;
}

struct LoadJob {
  const std::string *bytes;
  const char *name;
  size_t block;
  ByteBuffer buffer;  // outlives a raised error
  Prototype *result;
};

void run_load(lua_State *L, void *ud) {
  auto *job = static_cast<LoadJob *>(ud);
  Bytes source{job->bytes, job->block, 0};
  InputStream stream;
  stream_init(L, &stream, read_bytes, &source);
  job->result = load_binary(L, &stream, &job->buffer, job->name);
  ensure_stack(L, 1);
  set_object(L->top++, job->result, TAG_PROTO);  // kept while the test looks at it
}

// Loads bytes in L; returns the error message, or "" with *out set on success (the
// prototype stays anchored on the stack).
std::string load_chunk(lua_State *L, const std::string &bytes, int *status, Prototype **out = nullptr,
                       const char *name = "=t", size_t block = 7) {
  LoadJob job{&bytes, name, block, {}, nullptr};
  buffer_init(&job.buffer);
  std::string message;
  ptrdiff_t top = save_stack(L, L->top);
  uint16_t depth = L->native_depth;
  *status = protected_run(L, run_load, &job);
  L->native_depth = depth;  // as the protected compile does after an error
  if (*status != 0) {
    // A memory error carries no message of its own until a protected call places one.
    if (*status == LUA_ERRMEM) message = "not enough memory";
    else if (L->top[-1].tag == LUA_TSTRING) message = string_bytes(as_string(&L->top[-1]));
    L->top = restore_stack(L, top);
  } else if (out != nullptr) {
    *out = job.result;
  }
  buffer_free(L, &job.buffer);
  return message;
}

struct ParseJob {
  const std::string *source;
  ByteBuffer buffer;
  Prototype *result;
};

// Compiles the source as the code generator leaves it, before the loader's
// specialised forms (the prototype stays anchored on the stack).
void run_parse(lua_State *L, void *ud) {
  auto *job = static_cast<ParseJob *>(ud);
  Bytes source{job->source, job->source->size(), 0};
  InputStream stream;
  stream_init(L, &stream, read_bytes, &source);
  job->result = parse_chunk(L, &stream, &job->buffer, "=t");
  ensure_stack(L, 1);
  set_object(L->top++, job->result, TAG_PROTO);
}

}  // namespace

class BinaryChunk : public StateTest {
 protected:
  std::string load(const std::string &bytes, Prototype **out = nullptr, const char *name = "=t", size_t block = 7) {
    int status;
    std::string message = load_chunk(L, bytes, &status, out, name, block);
    if (status != 0) {
      EXPECT_EQ(status, LUA_ERRSYNTAX) << message;
    }
    return message;
  }

  std::string dump(const Prototype *p) {
    std::string out;
    EXPECT_EQ(dump_function(L, p, collect_bytes, &out, false), 0);
    return out;
  }
};

// A tree with every kind of field: constants of each type, a nested function with
// an absent source, lines, locals and upvalue names.
static Record full_record() {
  Record inner = with_code({make_abc(OP_GETUPVAL, 0, 0, 0), make_abc(OP_RETURN, 0, 2, 0)}, 2);
  inner.has_source = false;
  inner.line_defined = 2;
  inner.last_line_defined = 4;
  inner.upvalues = 1;
  inner.flags = 0;
  inner.upvalue_names = {"up"};
  inner.lines = {3, 4};

  Record main = with_code({make_abx(OP_LOADK, 0, 0), make_abx(OP_CLOSURE, 1, 0), make_abc(OP_MOVE, 0, 0, 0),
                           make_abx(OP_GETGLOBAL, 2, 1), make_abc(OP_RETURN, 0, 1, 0)},
                          3);
  main.source = "@game.lua";
  main.lines = {1, 2, 2, 5, 5};
  add_number(main, 42.5);
  add_string(main, std::string("print\0x", 7));
  main.constants += '\x01';
  main.constants += '\x01';  // true
  main.constants += '\x00';  // nil
  main.constant_count += 2;
  main.protos = {inner};
  main.locals = {{"a", 1, 5}};
  return main;
}

TEST_F(BinaryChunk, LoadsEveryFieldAndDumpsBackTheSameBytes) {
  std::string bytes = chunk(full_record());
  Prototype *p = nullptr;
  ASSERT_EQ(load(bytes, &p), "");
  EXPECT_EQ(std::string(string_bytes(p->source)), "@game.lua");
  ASSERT_EQ(p->code_count, 5);
  EXPECT_EQ(p->code[1], make_abx(OP_CLOSURE, 1, 0));
  ASSERT_EQ(p->constant_count, 4);
  EXPECT_EQ(p->constants[0].value.number, 42.5);
  EXPECT_EQ(as_string(&p->constants[1])->length, 7u);
  EXPECT_EQ(p->constants[2].tag, LUA_TBOOLEAN);
  EXPECT_EQ(p->constants[3].tag, LUA_TNIL);
  ASSERT_EQ(p->proto_count, 1);
  Prototype *inner = p->protos[0];
  EXPECT_EQ(inner->source, p->source);  // the absent source is the parent's
  EXPECT_EQ(inner->line_defined, 2);
  EXPECT_EQ(inner->last_line_defined, 4);
  EXPECT_EQ(inner->upvalue_count, 1);
  ASSERT_EQ(inner->upvalue_name_count, 1);
  EXPECT_EQ(std::string(string_bytes(inner->upvalue_names[0])), "up");
  ASSERT_EQ(p->local_count, 1);
  EXPECT_EQ(p->locals[0].start_pc, 1);
  EXPECT_EQ(p->locals[0].end_pc, 5);
  EXPECT_EQ(p->line_info[3], 5);
  EXPECT_EQ(dump(p), bytes);

  // Read one byte per reader call, the same chunk gives the same tree.
  Prototype *q = nullptr;
  ASSERT_EQ(load(bytes, &q, "=t", 1), "");
  EXPECT_EQ(dump(q), bytes);
}

// A loaded function runs the specialised forms, and writes the code as compiled:
// the same bytes as the code generator's own prototype. The constructor reaches
// SETLIST batches 524 and 556, whose batch words carry the opcode bits of ADD and
// of its first specialised form: data, which neither the loader nor the writer may
// take for instructions. The repeat loop's tests jump back, which their A marks in
// memory only.
TEST_F(BinaryChunk, SpecialisedFormsRunButDumpAsCompiled) {
  std::string items;
  const int count = 27800;
  for (int n = 1; n <= count; n++) items += std::to_string(n) + ",";
  const std::string source = R"(
    local a, b, s = ...
    local t = {x = 1, m = function() return 2 end}
    local r = {a + b, a + 1, a - b, a - 1, a * b, a * 2, a / b, a / 2, a % 3, t[a], t.x, t:m()}
    if a == 1 then r[1] = 0 end
    if s == "x" then r[2] = 0 end
    if a < b then r[3] = 0 end
    if a < 1 then r[4] = 0 end
    if a <= b then r[5] = 0 end
    if a <= 1 then r[6] = 0 end
    local n = 0
    repeat n = n + 1 until a < n or n == 9
    t[a] = b
    t.x = b
    return r, {)" + items + "}";

  ParseJob job{&source, {}, nullptr};
  buffer_init(&job.buffer);
  ASSERT_EQ(protected_run(L, run_parse, &job), 0);
  buffer_free(L, &job.buffer);
  const std::string compiled = dump(job.result);
  const std::string code(reinterpret_cast<const char *>(job.result->code), sizeof(Instruction) * job.result->code_count);
  EXPECT_NE(compiled.find(code), std::string::npos) << "the main function's code is not written word for word";

  ASSERT_EQ(luaL_loadbuffer(L, source.data(), source.size(), "=t"), 0);
  const Prototype *loaded = as_script(L->top - 1)->proto;
  std::set<int> forms;
  for (int pc = 0; pc < loaded->code_count; pc++) {
    Instruction i = loaded->code[pc];
    if (get_op(i) >= OPCODE_COUNT) forms.insert(get_op(i));
    if (get_op(i) == OP_SETLIST && get_c(i) == 0) pc++;  // the batch word
  }
  EXPECT_EQ(forms.size(), static_cast<size_t>(QUICK_FORM_COUNT)) << "every form is used";
  std::string written;
  ASSERT_EQ(lua_dump(L, collect_bytes, &written), 0);
  EXPECT_TRUE(written == compiled) << "the loaded function dumps other bytes than it was compiled to";

  lua_pushnumber(L, 5);
  lua_pushnumber(L, 7);
  lua_pushstring(L, "x");
  ASSERT_EQ(lua_pcall(L, 3, 2, 0), 0) << lua_tostring(L, -1);
  int wrong = 0;
  for (int n = 1; n <= count; n++) {
    lua_rawgeti(L, -1, n);
    if (lua_tonumber(L, -1) != n) wrong++;
    lua_pop(L, 1);
  }
  EXPECT_EQ(wrong, 0) << "constructor items out of place";
  const double want[] = {12, 0, 0, 4, 0, 10, 5.0 / 7, 2.5, 2, 0, 1, 2};
  for (int n = 1; n <= 12; n++) {
    lua_rawgeti(L, -2, n);
    EXPECT_EQ(lua_tonumber(L, -1), want[n - 1]) << "r[" << n << "]";
    lua_pop(L, 1);
  }
  lua_settop(L, 0);
}

TEST_F(BinaryChunk, MainWithoutSourceGetsPlaceholder) {
  Record r;
  r.has_source = false;
  Prototype *p = nullptr;
  ASSERT_EQ(load(chunk(r), &p), "");
  EXPECT_STREQ(string_bytes(p->source), "=?");
}

// A chunk may carry fewer upvalue names than upvalues (none when its debug names
// were stripped); the host API names those with a placeholder, so they do not look
// like a native closure's unnamed upvalues.
TEST_F(BinaryChunk, UpvaluesWithoutNamesGetAPlaceholderName) {
  struct Case {
    std::vector<std::string> names;
    const char *first, *second;
  } cases[] = {{{}, "(no name)", "(no name)"}, {{"a"}, "a", "(no name)"}};
  for (const Case &c : cases) {
    Record r = with_code({make_abc(OP_RETURN, 0, 1, 0)});
    r.upvalues = 2;
    r.upvalue_names = c.names;
    std::string bytes = chunk(r);
    ASSERT_EQ(luaL_loadbuffer(L, bytes.data(), bytes.size(), "=t"), 0) << lua_tostring(L, -1);
    EXPECT_STREQ(lua_getupvalue(L, -1, 1), c.first);
    EXPECT_TRUE(lua_isnil(L, -1));
    lua_pop(L, 1);
    EXPECT_STREQ(lua_getupvalue(L, -1, 2), c.second);
    lua_pop(L, 1);
    lua_pushinteger(L, 6);
    EXPECT_STREQ(lua_setupvalue(L, -2, 2), c.second);
    EXPECT_STREQ(lua_getupvalue(L, -1, 2), c.second);
    EXPECT_EQ(lua_tointeger(L, -1), 6);
    EXPECT_EQ(lua_getupvalue(L, -2, 3), nullptr);
    lua_settop(L, 0);
  }
}

TEST_F(BinaryChunk, WriterCallsAndStopOnFailure) {
  Prototype *p = nullptr;
  ASSERT_EQ(load(chunk(Record{}), &p), "");
  struct Counter {
    int calls = 0;
    int fail_at = -1;
  };
  auto writer = [](lua_State *, const void *, size_t, void *ud) -> int {
    auto *c = static_cast<Counter *>(ud);
    c->calls++;
    return c->calls == c->fail_at ? 7 : 0;
  };
  // Header 1; source 2; two lines 2; four bytes 4; code 2; counts of constants and
  // nested functions 2; lines 2; counts of locals and upvalue names 2.
  Counter all;
  EXPECT_EQ(dump_function(L, p, writer, &all, false), 0);
  EXPECT_EQ(all.calls, 17);
  Counter failing;
  failing.fail_at = 5;
  EXPECT_EQ(dump_function(L, p, writer, &failing, false), 7);
  EXPECT_EQ(failing.calls, 5);
}

TEST_F(BinaryChunk, TruncatedAnywhereIsUnexpectedEnd) {
  std::string bytes = chunk(full_record());
  for (size_t n = 0; n < bytes.size(); n++)
    EXPECT_EQ(load(bytes.substr(0, n)), "t: unexpected end in precompiled chunk") << "cut at " << n;
}

TEST_F(BinaryChunk, EveryHeaderByteIsChecked) {
  std::string good = chunk(Record{});
  for (size_t i = 0; i < HEADER.size(); i++) {
    std::string bad = good;
    bad[i] = static_cast<char>(bad[i] ^ 0x10);
    EXPECT_EQ(load(bad), "t: bad header in precompiled chunk") << "byte " << i;
  }
}

TEST_F(BinaryChunk, BadIntegersAndConstants) {
  std::vector<std::pair<Record, std::string>> cases;
  Record r;
  r.line_defined = -1;
  cases.push_back({r, "bad integer"});
  r = Record{};
  r.locals = {{"x", -3, 1}};
  cases.push_back({r, "bad integer"});
  r = Record{};
  r.constants = "\x02";  // no such constant type
  r.constant_count = 1;
  cases.push_back({r, "bad constant"});
  r = Record{};
  r.constants = std::string("\x04\0\0\0\0", 5);  // a string constant that is absent
  r.constant_count = 1;
  cases.push_back({r, "bad constant"});
  for (auto &[record, reason] : cases) EXPECT_EQ(load(chunk(record)), "t: " + reason + " in precompiled chunk");

  // A count of -1 where the code count stands.
  std::string bytes = chunk(Record{});
  size_t code_count_at = HEADER.size() + 4 + 3 + 8 + 4;  // source, two lines, four bytes
  bytes.replace(code_count_at, 4, std::string("\xff\xff\xff\xff", 4));
  EXPECT_EQ(load(bytes), "t: bad integer in precompiled chunk");
}

TEST_F(BinaryChunk, ChunkNamesInMessages) {
  std::string empty;
  EXPECT_EQ(load(empty, nullptr, "@game.out"), "game.out: unexpected end in precompiled chunk");
  EXPECT_EQ(load(empty, nullptr, "=stdin"), "stdin: unexpected end in precompiled chunk");
  EXPECT_EQ(load(empty, nullptr, "\x1bLua"), "binary string: unexpected end in precompiled chunk");
  EXPECT_EQ(load(empty, nullptr, "plain"), "plain: unexpected end in precompiled chunk");
}

TEST_F(BinaryChunk, NestingDepthLimit) {
  auto nested = [](int depth) {
    Record r;
    for (int i = 1; i < depth; i++) {
      Record outer;
      outer.protos = {r};
      r = outer;
    }
    return chunk(r);
  };
  EXPECT_EQ(load(nested(200)), "");
  EXPECT_EQ(load(nested(201)), "t: code too deep in precompiled chunk");
}

// Each rule of the code check, as a main function that breaks it, beside code that
// keeps to the rules and must load.
TEST_F(BinaryChunk, CodeCheck) {
  const Instruction RET = make_abc(OP_RETURN, 0, 1, 0);
  auto jump = [](int offset) { Instruction i = make_abc(OP_JMP, 0, 0, 0); set_sbx(&i, offset); return i; };
  struct Case {
    const char *what;
    Record record;
    bool valid;
  };
  std::vector<Case> cases;
  auto add = [&](const char *what, Record r, bool valid) { cases.push_back({what, std::move(r), valid}); };

  add("jump past the end", with_code({jump(5), RET}), false);
  add("jump before the start", with_code({jump(-2), RET}), false);
  add("forward jump", with_code({jump(1), make_abc(OP_MOVE, 0, 1, 0), RET}), true);
  add("register 250", with_code({make_abc(OP_LOADNIL, 250, 250, 0), RET}, 250), false);
  add("register 249", with_code({make_abc(OP_LOADNIL, 0, 249, 0), RET}, 250), true);
  add("stack size 251", with_code({RET}, 251), false);
  add("last instruction not RETURN", with_code({RET, make_abc(OP_MOVE, 0, 1, 0)}), false);
  add("empty code", with_code({}), false);
  add("opcode 44", with_code({44, RET}), false);
  for (int op : {static_cast<int>(OP_GETTABLE), static_cast<int>(OP_GETTABLE_S)}) {  // loaded code holds only the instructions
    Record r = with_code({make_abc(op, 0, 0, rk_as_constant(0)), RET});
    add_string(r, "x");
    add(op == OP_GETTABLE ? "field read" : "its specialised form", r, op == OP_GETTABLE);
  }
  add("A beyond the stack", with_code({make_abc(OP_MOVE, 4, 0, 0), RET}), false);
  add("B of a register operand beyond the stack", with_code({make_abc(OP_MOVE, 0, 4, 0), RET}), false);
  add("constant operand out of range", with_code({make_abc(OP_ADD, 0, rk_as_constant(0), 0), RET}), false);
  add("unused operand not 0", with_code({make_abc(OP_MOVE, 0, 1, 1), RET}), false);
  add("test without a jump", with_code({make_abc(OP_EQ, 0, 0, 1), RET}), false);
  add("test with a jump", with_code({make_abc(OP_EQ, 0, 0, 1), jump(0), RET}), true);
  add("open call not consumed", with_code({make_abc(OP_CALL, 0, 1, 0), make_abc(OP_MOVE, 0, 1, 0), RET}), false);
  add("open call consumed", with_code({make_abc(OP_CALL, 0, 1, 0), make_abc(OP_RETURN, 0, 0, 0), RET}), true);
  add("CALL results beyond the stack", with_code({make_abc(OP_CALL, 0, 1, 6), RET}), false);
  add("CONCAT with B not below C", with_code({make_abc(OP_CONCAT, 0, 1, 1), RET}), false);
  add("TFORLOOP without results", with_code({make_abc(OP_TFORLOOP, 0, 0, 0), jump(0), RET}, 6), false);
  add("FORLOOP registers beyond the stack", with_code({make_abc(OP_FORLOOP, 1, 0, 0), RET}), false);
  add("LOADBOOL skipping past the end", with_code({make_abc(OP_LOADBOOL, 0, 1, 1), RET}), false);
  add("LOADBOOL with C = 2 skipping past the end", with_code({make_abc(OP_LOADBOOL, 0, 1, 2), RET}), false);
  add("LOADBOOL with C = 2 skipping onto a SETLIST batch word",
      with_code({make_abc(OP_LOADBOOL, 0, 1, 2), make_abc(OP_SETLIST, 0, 1, 0), 600, RET}), false);
  add("LOADBOOL with C = 2 skipping an instruction", with_code({make_abc(OP_LOADBOOL, 0, 1, 2), RET, RET}), true);
  add("GETUPVAL without upvalues", with_code({make_abc(OP_GETUPVAL, 0, 0, 0), RET}), false);
  add("closure index out of range", with_code({make_abx(OP_CLOSURE, 0, 0), RET}), false);
  add("line count differs from code", [&] { Record r = with_code({RET}); r.lines = {1, 2}; return r; }(), false);
  add("no line information", [&] { Record r = with_code({RET}); r.lines.clear(); return r; }(), true);
  add("more upvalue names than upvalues", [&] { Record r = with_code({RET}); r.upvalue_names = {"u"}; return r; }(), false);
  add("needs arg without arg", [&] { Record r = with_code({RET}); r.flags = VF_NEEDS_ARG; return r; }(), false);
  add("VARARG outside a vararg function", [&] {
    Record r = with_code({make_abc(OP_VARARG, 0, 2, 0), RET});
    r.flags = 0;
    return r;
  }(), false);
  add("VARARG in a vararg function", with_code({make_abc(OP_VARARG, 0, 2, 0), RET}), true);
  add("GETGLOBAL of a number constant", [&] {
    Record r = with_code({make_abx(OP_GETGLOBAL, 0, 0), RET});
    add_number(r, 1);
    return r;
  }(), false);
  add("GETGLOBAL of a string constant", [&] {
    Record r = with_code({make_abx(OP_GETGLOBAL, 0, 0), RET});
    add_string(r, "g");
    return r;
  }(), true);
  // SETLIST C=0 is followed by its batch word; a jump must not land on that word.
  add("jump onto a SETLIST batch word",
      with_code({jump(1), make_abc(OP_SETLIST, 0, 1, 0), 600, RET}), false);
  add("jump past a SETLIST batch word",
      with_code({jump(2), make_abc(OP_SETLIST, 0, 1, 0), 600, RET}), true);
  add("SETLIST batch word missing", with_code({make_abc(OP_SETLIST, 0, 1, 0), RET}), false);
  add("closure with a bad descriptor", [&] {
    Record inner;
    inner.upvalues = 1;
    Record r = with_code({make_abx(OP_CLOSURE, 0, 0), make_abc(OP_LOADNIL, 0, 0, 0), RET});
    r.protos = {inner};
    return r;
  }(), false);
  add("closure with a MOVE descriptor", [&] {
    Record inner;
    inner.upvalues = 1;
    Record r = with_code({make_abx(OP_CLOSURE, 0, 0), make_abc(OP_MOVE, 0, 1, 0), RET});
    r.protos = {inner};
    return r;
  }(), true);

  for (const Case &c : cases)
    EXPECT_EQ(load(chunk(c.record)), c.valid ? "" : "t: bad code in precompiled chunk") << c.what;
}

// The code check sees that an open list is consumed, not where its producer left the
// top: a consumer whose register lies above that top passes the check. Running it
// fails with a message; it must never hand a callee a negative argument count or
// leave the called function above the top, where the collector does not see it.
TEST_F(BinaryChunk, OpenListEndingBelowItsConsumerFailsWhenRun) {
  const Instruction RET = make_abc(OP_RETURN, 0, 1, 0);
  const Instruction F0 = make_abx(OP_GETGLOBAL, 0, 0), F3 = make_abx(OP_GETGLOBAL, 3, 0);
  // f returns nothing, so after these the top is R(0) or R(3).
  const Instruction OPEN_AT_0 = make_abc(OP_CALL, 0, 1, 0), OPEN_AT_3 = make_abc(OP_CALL, 3, 1, 0);
  lua_pushcfunction(L, [](lua_State *) { return 0; });
  lua_setglobal(L, "f");
  struct Case {
    const char *what;
    std::vector<Instruction> code;
    bool script_callee;
    const char *want;  // "" for a clean run
  } cases[] = {
      {"CALL of a native function", {F0, F3, OPEN_AT_0, make_abc(OP_CALL, 3, 0, 1), RET}, false,
       "t:1: invalid instruction"},
      {"CALL of a script function", {make_abx(OP_CLOSURE, 3, 0), F0, OPEN_AT_0, make_abc(OP_CALL, 3, 0, 1), RET}, true,
       "t:1: invalid instruction"},
      {"TAILCALL", {F0, F3, OPEN_AT_0, make_abc(OP_TAILCALL, 3, 0, 0), make_abc(OP_RETURN, 0, 0, 0), RET}, false,
       "t:1: invalid instruction"},
      {"SETLIST", {make_abc(OP_NEWTABLE, 3, 0, 0), F0, OPEN_AT_0, make_abc(OP_SETLIST, 3, 0, 1), RET}, false,
       "t:1: invalid instruction"},
      {"open list above its consumer", {F0, F3, OPEN_AT_3, make_abc(OP_CALL, 0, 0, 1), RET}, false, ""},
      {"empty open list for SETLIST", {make_abc(OP_NEWTABLE, 0, 0, 0), F3, OPEN_AT_3, make_abc(OP_SETLIST, 0, 0, 1), RET},
       false, ""},
  };
  for (const Case &c : cases) {
    Record r = with_code(c.code);
    add_string(r, "f");
    if (c.script_callee) {
      Record inner = with_code({RET}, 2);
      inner.flags = 0;
      r.protos = {inner};
    }
    std::string bytes = chunk(r);
    ASSERT_EQ(luaL_loadbuffer(L, bytes.data(), bytes.size(), "=t"), 0) << c.what << ": " << lua_tostring(L, -1);
    int status = lua_pcall(L, 0, 0, 0);
    std::string message = status != 0 && lua_isstring(L, -1) ? lua_tostring(L, -1) : "";
    EXPECT_EQ(status, *c.want ? LUA_ERRRUN : 0) << c.what;
    EXPECT_EQ(message, c.want) << c.what;
    lua_settop(L, 0);
  }
}

// FORPREP makes the three loop control values numbers, but the code check cannot
// see that every path to a FORLOOP passes its FORPREP: a FORLOOP reached without it
// must not read a table's address, a string's or a nil's stale payload as a number.
// It converts the values as FORPREP does, with FORPREP's messages.
TEST_F(BinaryChunk, ForLoopWithoutItsForPrepChecksItsValues) {
  const Instruction STEP = make_abx(OP_LOADK, 2, 0);  // 1
  auto forloop = [](int offset) { Instruction i = make_abx(OP_FORLOOP, 0, 0); set_sbx(&i, offset); return i; };
  struct Case {
    const char *what;
    Instruction first, limit;
    const char *want;  // the error, or the loop variable's value as text
  } cases[] = {
      {"table index", make_abc(OP_NEWTABLE, 0, 0, 0), make_abx(OP_LOADK, 1, 0), "t:1: 'for' initial value must be a number"},
      {"closure index", make_abx(OP_CLOSURE, 0, 0), make_abx(OP_LOADK, 1, 0), "t:1: 'for' initial value must be a number"},
      {"nil index", make_abc(OP_LOADNIL, 0, 0, 0), make_abx(OP_LOADK, 1, 0), "t:1: 'for' initial value must be a number"},
      {"table limit", make_abx(OP_LOADK, 0, 0), make_abc(OP_NEWTABLE, 1, 0, 0), "t:1: 'for' limit must be a number"},
      {"numeral string index", make_abx(OP_LOADK, 0, 1), make_abx(OP_LOADK, 1, 2), "5"},
      {"numbers", make_abx(OP_LOADK, 0, 0), make_abx(OP_LOADK, 1, 2), "2"},
  };
  for (const Case &c : cases) {
    Record r = with_code({c.first, c.limit, STEP, forloop(0), make_abc(OP_RETURN, 3, 2, 0)}, 5);
    add_number(r, 1);
    add_string(r, "4");
    add_number(r, 10);
    r.protos = {with_code({make_abc(OP_RETURN, 0, 1, 0)}, 2)};
    std::string bytes = chunk(r);
    ASSERT_EQ(luaL_loadbuffer(L, bytes.data(), bytes.size(), "=t"), 0) << c.what << ": " << lua_tostring(L, -1);
    int status = lua_pcall(L, 0, 1, 0);
    std::string got = lua_isstring(L, -1) ? lua_tostring(L, -1) : luaL_typename(L, -1);
    EXPECT_EQ(got, c.want) << c.what;
    EXPECT_EQ(status, std::isdigit(static_cast<unsigned char>(c.want[0])) ? 0 : LUA_ERRRUN) << c.what;
    lua_settop(L, 0);
  }
}

// A reader that lets the collector take a step before handing out each byte, as a
// script reader may.
struct SteppingReader {
  const std::string *bytes;
  size_t offset;
};

static const char *read_stepping(lua_State *L, void *ud, size_t *size) {
  auto *r = static_cast<SteppingReader *>(ud);
  collector_step(L);
  if (r->offset == r->bytes->size()) {
    *size = 0;
    return nullptr;
  }
  *size = 1;
  return r->bytes->data() + r->offset++;
}

// Pointer comparisons only: a freed object must not be read.
static bool is_live_string(lua_State *L, const StringObject *s) {
  const StringTable &t = G(L)->strings;
  for (int i = 0; i < t.size; i++)
    for (const ObjectHeader *o = t.buckets[i]; o != nullptr; o = o->next)
      if (o == s) return true;
  return false;
}
static bool is_live_object(lua_State *L, const void *p) {
  for (const ObjectHeader *o = G(L)->all_objects; o != nullptr; o = o->next)
    if (o == p) return true;
  return false;
}

// Every string and nested prototype the tree refers to, checked live before use.
static void expect_tree_alive(lua_State *L, const Prototype *p, const std::string &where) {
  EXPECT_TRUE(is_live_string(L, p->source)) << where << " source";
  for (int i = 0; i < p->constant_count; i++) {
    if (p->constants[i].tag != LUA_TSTRING) continue;
    EXPECT_TRUE(is_live_string(L, as_string(&p->constants[i]))) << where << " constant " << i;
  }
  for (int i = 0; i < p->local_count; i++)
    EXPECT_TRUE(is_live_string(L, p->locals[i].name)) << where << " local " << i;
  for (int i = 0; i < p->upvalue_name_count; i++)
    EXPECT_TRUE(is_live_string(L, p->upvalue_names[i])) << where << " upvalue name " << i;
  for (int i = 0; i < p->proto_count; i++) {
    bool live = is_live_object(L, p->protos[i]);
    EXPECT_TRUE(live) << where << " nested " << i;
    if (live) expect_tree_alive(L, p->protos[i], where + "/" + std::to_string(i));
  }
}

// Collector steps between reads blacken the prototype being loaded while its fields
// are still to come; the loaded strings and nested prototypes must survive the cycle.
TEST_F(BinaryChunk, CollectorStepsBetweenReadsKeepTheLoadedTree) {
  Record inner = full_record().protos[0];
  inner.locals = {{"inner_local", 0, 1}};
  Record main = full_record();
  main.protos = {inner, inner};
  main.code = {make_abx(OP_LOADK, 0, 0), make_abx(OP_CLOSURE, 1, 0), make_abc(OP_MOVE, 0, 0, 0),
               make_abx(OP_CLOSURE, 1, 1), make_abc(OP_MOVE, 0, 0, 0), make_abc(OP_RETURN, 0, 1, 0)};
  main.lines.assign(main.code.size(), 1);
  for (int i = 0; i < 20; i++) add_string(main, "constant string " + std::to_string(i));
  std::string bytes = chunk(main);
  for (int stepmul : {1, 10, 200}) {
    lua_gc(L, LUA_GCSETSTEPMUL, stepmul);
    SteppingReader reader{&bytes, 0};
    ASSERT_EQ(lua_load(L, read_stepping, &reader, "=t"), 0) << lua_tostring(L, -1);
    for (int i = 0; i < 100000 && G(L)->gc_state != GC_PAUSE; i++) collector_step(L);
    ASSERT_EQ(G(L)->gc_state, GC_PAUSE);
    const Prototype *p = as_script(L->top - 1)->proto;
    expect_tree_alive(L, p, "step multiplier " + std::to_string(stepmul));
    lua_pop(L, 1);
  }
}

// Refuses blocks above 1 MiB, so that a corrupt count fails fast as a memory error.
static void *capped_alloc(void *, void *ptr, size_t, size_t nsize) {
  if (nsize == 0) {
    free(ptr);
    return nullptr;
  }
  return nsize > (1u << 20) ? nullptr : realloc(ptr, nsize);
}

// Every single-bit corruption of a valid chunk loads or fails with a message; run
// under the sanitizers this is what shows a reader that trusts its input.
TEST(BinaryChunkCorruption, SingleBitFlipsNeverCrash) {
  lua_State *L = lua_newstate(capped_alloc, nullptr);
  ASSERT_NE(L, nullptr);
  std::string good = chunk(full_record());
  int failures = 0;
  for (size_t i = HEADER.size(); i < good.size(); i++) {
    for (int bit = 0; bit < 8; bit++) {
      std::string bad = good;
      bad[i] = static_cast<char>(bad[i] ^ (1 << bit));
      int status;
      std::string message = load_chunk(L, bad, &status);
      if (status == 0) continue;
      failures++;
      bool explained = message.find("in precompiled chunk") != std::string::npos ||
                       message == "not enough memory" || message.find("block too big") != std::string::npos;
      EXPECT_TRUE(explained) << "byte " << i << " bit " << bit << ": " << message;
    }
  }
  EXPECT_GT(failures, 0);
  lua_close(L);
}

namespace {
// Counts the bytes a state holds and refuses blocks above 1 MiB.
struct Tally {
  size_t now = 0, peak = 0;
};
void *tallying_alloc(void *ud, void *ptr, size_t osize, size_t nsize) {
  auto *t = static_cast<Tally *>(ud);
  if (nsize > (1u << 20)) return nullptr;
  if (nsize == 0) {
    free(ptr);
    t->now -= osize;
    return nullptr;
  }
  void *p = realloc(ptr, nsize);
  if (p != nullptr) {
    t->now += nsize - osize;
    if (t->now > t->peak) t->peak = t->now;
  }
  return p;
}

const char *read_in_sevens(lua_State *, void *ud, size_t *size) {
  auto *b = static_cast<Bytes *>(ud);
  return read_bytes(nullptr, b, size);
}
}  // namespace

// A count is believed only as far as the bytes behind it: a 45-byte chunk that
// claims four billion bytes of code, or any other array or string far beyond its
// end, fails with the reader's usual reason having allocated next to nothing,
// whether it comes in one block, in small blocks or from a file.
TEST(BinaryChunkCounts, CountsBeyondTheInputAllocateNothingBig) {
  Record r;
  r.has_source = false;
  r.lines.clear();
  const std::string base = chunk(r);  // offsets: source size 12, code count 28, its word,
  // then the counts of constants 36, nested functions 40, lines 44, locals 48, upvalue names 52
  struct Case {
    const char *what;
    size_t at;
    uint32_t count;
    const char *reason;
  } cases[] = {
      {"source string", 12, 0xFFFFFFFFu, "unexpected end"},
      {"code", 28, 0x3FFFFFFFu, "unexpected end"},
      {"constants", 36, 0x7FFFFFFFu, "unexpected end"},
      {"nested functions", 40, 0x7FFFFFFFu, "unexpected end"},
      {"lines", 44, 0x7FFFFFFFu, "bad code"},
      {"locals", 48, 0x7FFFFFFFu, "unexpected end"},
      {"upvalue names", 52, 0x7FFFFFFFu, "bad code"},
  };
  ASSERT_EQ(base.size(), 56u);
  std::string path = testing::TempDir() + "counts_chunk.out";
  for (const Case &c : cases) {
    std::string bytes = base;
    bytes.replace(c.at, 4, reinterpret_cast<const char *>(&c.count), 4);
    bytes.resize(c.at + 4);
    bytes += std::string(45 > bytes.size() ? 45 - bytes.size() : 8, '\0');  // a little of what it claims
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    for (int way = 0; way < 3; way++) {
      Tally tally;
      lua_State *L = lua_newstate(tallying_alloc, &tally);
      ASSERT_NE(L, nullptr);
      size_t before = tally.now;
      Bytes source{&bytes, 7, 0};
      int status = way == 0   ? luaL_loadbuffer(L, bytes.data(), bytes.size(), "=t")
                   : way == 1 ? lua_load(L, read_in_sevens, &source, "=t")
                              : luaL_loadfile(L, path.c_str());
      std::string message = lua_isstring(L, -1) ? lua_tostring(L, -1) : "";
      EXPECT_EQ(status, LUA_ERRSYNTAX) << c.what << " way " << way << ": " << message;
      EXPECT_NE(message.find(std::string(c.reason) + " in precompiled chunk"), std::string::npos)
          << c.what << " way " << way << ": " << message;
      EXPECT_LT(tally.peak - before, 64u * 1024) << c.what << " way " << way;
      lua_close(L);
    }
  }
  remove(path.c_str());
}
