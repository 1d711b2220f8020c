// math_lib.cpp — the `math` library: the C library's double functions under
// their own names, min/max, degree conversion, and random numbers from the
// process-wide rand() generator.
//
// rand() is deliberately the C library's: every state of the process shares its
// sequence, which starts as seed 1 until a script calls math.randomseed.
#include <math.h>
#include <stdlib.h>

#include "quill_aux.h"
#include "quill.h"
#include "quill_libs.h"

static const lua_Number PI = 3.141592653589793;
static const lua_Number RADIANS_PER_DEGREE = 0.017453292519943295; // PI / 180

// rand() is read as whole numbers from 0 to 32767, whatever the C library's
// RAND_MAX, so the scale of random() is the same everywhere.
static const int RANDOM_SPAN = 32767;

// One-argument functions that apply the C library function of the same name.
#define MATH_UNARY(name, fn)                  \
  static int math_##name(lua_State *L) {      \
    lua_pushnumber(L, fn(luaL_checknumber(L, 1))); \
    return 1;                                 \
  }
MATH_UNARY(abs, fabs)
MATH_UNARY(acos, acos)
MATH_UNARY(asin, asin)
MATH_UNARY(atan, atan)
MATH_UNARY(ceil, ceil)
MATH_UNARY(cos, cos)
MATH_UNARY(cosh, cosh)
MATH_UNARY(exp, exp)
MATH_UNARY(floor, floor)
MATH_UNARY(log, log)
MATH_UNARY(log10, log10)
MATH_UNARY(sin, sin)
MATH_UNARY(sinh, sinh)
MATH_UNARY(sqrt, sqrt)
MATH_UNARY(tan, tan)
MATH_UNARY(tanh, tanh)
#undef MATH_UNARY

static int math_atan2(lua_State *L) {
  lua_pushnumber(L, atan2(luaL_checknumber(L, 1), luaL_checknumber(L, 2)));
  return 1;
}

static int math_fmod(lua_State *L) {
  lua_pushnumber(L, fmod(luaL_checknumber(L, 1), luaL_checknumber(L, 2)));
  return 1;
}

static int math_pow(lua_State *L) {
  lua_pushnumber(L, pow(luaL_checknumber(L, 1), luaL_checknumber(L, 2)));
  return 1;
}

static int math_modf(lua_State *L) {
  double whole;
  double fraction = modf(luaL_checknumber(L, 1), &whole);
  lua_pushnumber(L, whole);
  lua_pushnumber(L, fraction);
  return 2;
}

static int math_frexp(lua_State *L) {
  int exponent;
  lua_pushnumber(L, frexp(luaL_checknumber(L, 1), &exponent));
  lua_pushinteger(L, exponent);
  return 2;
}

static int math_ldexp(lua_State *L) {
  lua_pushnumber(L, ldexp(luaL_checknumber(L, 1), luaL_checkint(L, 2)));
  return 1;
}

static int math_deg(lua_State *L) {
  lua_pushnumber(L, luaL_checknumber(L, 1) / RADIANS_PER_DEGREE);
  return 1;
}

static int math_rad(lua_State *L) {
  lua_pushnumber(L, luaL_checknumber(L, 1) * RADIANS_PER_DEGREE);
  return 1;
}

// min and max compare strictly, so the first of equal values is kept.
static int math_min(lua_State *L) {
  int n = lua_gettop(L);
  lua_Number best = luaL_checknumber(L, 1);
  for (int i = 2; i <= n; i++) {
    lua_Number x = luaL_checknumber(L, i);
    if (x < best) best = x;
  }
  lua_pushnumber(L, best);
  return 1;
}

static int math_max(lua_State *L) {
  int n = lua_gettop(L);
  lua_Number best = luaL_checknumber(L, 1);
  for (int i = 2; i <= n; i++) {
    lua_Number x = luaL_checknumber(L, i);
    if (x > best) best = x;
  }
  lua_pushnumber(L, best);
  return 1;
}

static int math_random(lua_State *L) {
  lua_Number r = static_cast<lua_Number>(rand() % RANDOM_SPAN) / static_cast<lua_Number>(RANDOM_SPAN);
  switch (lua_gettop(L)) {
    case 0:
      lua_pushnumber(L, r);
      break;
    case 1: {
      lua_Integer m = luaL_checkinteger(L, 1);
      luaL_argcheck(L, 1 <= m, 1, "interval is empty");
      lua_pushnumber(L, floor(r * static_cast<lua_Number>(m)) + 1);
      break;
    }
    case 2: {
      lua_Integer lo = luaL_checkinteger(L, 1);
      lua_Integer hi = luaL_checkinteger(L, 2);
      luaL_argcheck(L, lo <= hi, 2, "interval is empty");
      // In doubles: hi - lo + 1 may not fit a 32-bit integer.
      lua_pushnumber(L, floor(r * (static_cast<lua_Number>(hi) - static_cast<lua_Number>(lo) + 1)) +
                            static_cast<lua_Number>(lo));
      break;
    }
    default:
      return luaL_error(L, "wrong number of arguments");
  }
  return 1;
}

static int math_randomseed(lua_State *L) {
  srand(static_cast<unsigned int>(luaL_checkinteger(L, 1)));
  return 0;
}

static const luaL_Reg math_functions[] = {
    {"abs", math_abs},     {"acos", math_acos},   {"asin", math_asin},
    {"atan", math_atan},   {"atan2", math_atan2}, {"ceil", math_ceil},
    {"cos", math_cos},     {"cosh", math_cosh},   {"deg", math_deg},
    {"exp", math_exp},     {"floor", math_floor}, {"fmod", math_fmod},
    {"frexp", math_frexp}, {"ldexp", math_ldexp}, {"log", math_log},
    {"log10", math_log10}, {"max", math_max},     {"min", math_min},
    {"modf", math_modf},   {"pow", math_pow},     {"rad", math_rad},
    {"random", math_random}, {"randomseed", math_randomseed}, {"sin", math_sin},
    {"sinh", math_sinh},   {"sqrt", math_sqrt},   {"tan", math_tan},
    {"tanh", math_tanh},   {nullptr, nullptr},
};

int luaopen_math(lua_State *L) {
  luaL_register(L, LUA_MATHLIBNAME, math_functions);
  lua_pushnumber(L, PI);
  lua_setfield(L, -2, "pi");
  lua_pushnumber(L, HUGE_VAL);
  lua_setfield(L, -2, "huge");
  // mod is the very same function value as fmod.
  lua_getfield(L, -1, "fmod");
  lua_setfield(L, -2, "mod");
  return 1;
}
