// compile_listing.h — compiles source text and reads the instructions back from
// its listing, for the parser and code generator tests.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "quill_aux.h"
#include "quill_tools.h"
#include "test_state.h"

class CompileTest : public StateTest {
 protected:
  // Compiles src as chunk "=t". On success *out is the whole listing, else the
  // error message. Returns the load status.
  int compile(const std::string &src, std::string *out) {
    int status = luaL_loadbuffer(L, src.data(), src.size(), "=t");
    if (status != 0) {
      const char *m = lua_tostring(L, -1);
      *out = m ? m : "(no message)";
      lua_pop(L, 1);
      return status;
    }
    // A temporary file rather than a memory stream, which Windows lacks.
    FILE *f = tmpfile();
    if (f == nullptr) {
      *out = "(no temporary file for the listing)";
      lua_pop(L, 1);
      return -1;
    }
    quill_print_listing(L, f);
    rewind(f);
    out->clear();
    char block[4096];
    for (size_t n; (n = fread(block, 1, sizeof block, f)) > 0;) out->append(block, n);
    fclose(f);
    lua_pop(L, 1);
    return 0;
  }

  std::string error_of(const std::string &src) {
    std::string out;
    int status = compile(src, &out);
    EXPECT_NE(status, 0) << "compiled: " << src;
    return status ? out : "";
  }

  // The instructions of the function-th function of the listing (0 = main,
  // then nested ones depth first), each as "OP operands" plus " ; comment".
  std::vector<std::string> code(const std::string &src, int function = 0) {
    std::string out;
    std::vector<std::string> result;
    if (compile(src, &out) != 0) {
      ADD_FAILURE() << "compile error: " << out;
      return result;
    }
    int current = -1;
    size_t pos = 0;
    while (pos < out.size()) {
      size_t end = out.find('\n', pos);
      if (end == std::string::npos) end = out.size();
      std::string line = out.substr(pos, end - pos);
      pos = end + 1;
      if (line.rfind("main <", 0) == 0 || line.rfind("function <", 0) == 0) current++;
      if (current != function || line.size() < 2 || line[0] != '\t' || line.find("\t[") == std::string::npos) continue;
      // "\tpc\t[line]\tOP       \toperands[\t; comment]"
      std::vector<std::string> fields;
      size_t p = 1;
      while (true) {
        size_t q = line.find('\t', p);
        fields.push_back(line.substr(p, q == std::string::npos ? std::string::npos : q - p));
        if (q == std::string::npos) break;
        p = q + 1;
      }
      if (fields.size() < 4) continue;
      std::string op = fields[2];
      while (!op.empty() && op.back() == ' ') op.pop_back();
      std::string text = op + " " + fields[3];
      if (fields.size() > 4) text += " " + fields[4];
      result.push_back(text);
    }
    return result;
  }

  static std::string join(const std::vector<std::string> &code) {
    std::string s;
    for (const std::string &line : code) s += line + "\n";
    return s;
  }

  // Success when code contains the lines of want in a row; else shows the code.
  static ::testing::AssertionResult has_run(const std::vector<std::string> &code,
                                            const std::vector<std::string> &want) {
    for (size_t i = 0; i + want.size() <= code.size(); i++) {
      size_t j = 0;
      while (j < want.size() && code[i + j] == want[j]) j++;
      if (j == want.size()) return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "wanted\n" << join(want) << "in\n" << join(code);
  }
};
