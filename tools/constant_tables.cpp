// constant_tables.cpp — prints the BTN and KEY tables of the API reference from the
// engine's own lists (button_names of engine/input.cpp, key_names of
// engine/config.cpp), so the reference cannot drift from the code.
//
//   constant_tables               prints the generated block
//   constant_tables --check FILE  exit 0 when FILE holds exactly that block, else 1
//                                 with the first line that differs
//   constant_tables --update FILE rewrites the block inside FILE
//
// The block starts at a line beginning with BEGIN_MARKER and ends with the line
// END_MARKER; the text around it is written by hand.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config.h"
#include "input.h"

static const char BEGIN_MARKER[] = "<!-- begin generated tables";
static const char END_MARKER[] = "<!-- end generated tables -->";

// A key name as a script writes it: KEY.NAME for names that are identifiers, else
// KEY["name"] (KEY['"'] for the double quote), in inline code that survives a
// backtick and cannot break a table row.
static std::string key_reference(const char *name) {
  bool identifier = !(name[0] >= '0' && name[0] <= '9');
  for (const char *c = name; *c; c++)
    if (!((*c >= 'A' && *c <= 'Z') || (*c >= 'a' && *c <= 'z') || (*c >= '0' && *c <= '9') || *c == '_'))
      identifier = false;
  std::string code;
  if (identifier) code = std::string("KEY.") + name;
  else if (strcmp(name, "\"") == 0) code = "KEY['\"']";
  else if (strcmp(name, "\\") == 0) code = "KEY[\"\\\\\"]";
  else code = std::string("KEY[\"") + name + "\"]";
  if (code.find('`') != std::string::npos) return "`` " + code + " ``";
  return "`" + code + "`";
}

static std::string generated_block(void) {
  std::ostringstream out;
  out << BEGIN_MARKER << " by tools/constant_tables.cpp from engine/input.cpp and engine/config.cpp;"
      << " do not edit: `cmake --build build --target docs_constants` rewrites them -->\n";
  out << "#### The buttons: `BTN`\n\n";
  out << "| name | number | bit in the masks |\n|---|---|---|\n";
  for (int i = 0; i < BUTTON_COUNT; i++) {
    char mask[16];
    snprintf(mask, sizeof mask, "0x%04X", 1u << i);
    out << "| `BTN." << button_names[i] << "` | " << i << " | " << mask << " |\n";
  }
  out << "\n#### The keys: `KEY` (in Config.lua only)\n\n";
  out << "| code | names |\n|---|---|\n";
  // key_names lists the names of one code side by side: one row per code.
  for (const KeyName *k = key_names; k->code != 0;) {
    uint32_t code = k->code;
    out << "| " << code << " | ";
    for (bool first = true; k->code == code; k++, first = false) out << (first ? "" : ", ") << key_reference(k->name);
    out << " |\n";
  }
  out << END_MARKER << "\n";
  return out.str();
}

static bool read_file(const char *path, std::string *text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream buffer;
  buffer << in.rdbuf();
  *text = buffer.str();
  return true;
}

// The byte range of the block in text: from the start of its first line to the end of
// its last; false when either marker is missing.
static bool find_block(const std::string &text, size_t *begin, size_t *end) {
  size_t at = text.find(std::string("\n") + BEGIN_MARKER);
  if (text.compare(0, strlen(BEGIN_MARKER), BEGIN_MARKER) == 0) at = 0;
  else if (at == std::string::npos) return false;
  else at++;
  size_t close = text.find(std::string("\n") + END_MARKER, at);
  if (close == std::string::npos) return false;
  *begin = at;
  *end = close + 1 + strlen(END_MARKER);
  if (*end < text.size() && text[*end] == '\n') (*end)++;
  return true;
}

static std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

static int check(const char *path) {
  std::string text;
  size_t begin, end;
  if (!read_file(path, &text)) {
    fprintf(stderr, "%s: cannot read the file\n", path);
    return 1;
  }
  if (!find_block(text, &begin, &end)) {
    fprintf(stderr, "%s: no generated block (a line starting '%s' ... '%s')\n", path, BEGIN_MARKER, END_MARKER);
    return 1;
  }
  std::string want = generated_block();
  if (text.compare(begin, end - begin, want) == 0) return 0;
  std::vector<std::string> have = lines_of(text.substr(begin, end - begin)), need = lines_of(want);
  size_t first_line = 1 + (size_t)std::count(text.begin(), text.begin() + (long)begin, '\n');
  for (size_t i = 0; i < std::max(have.size(), need.size()); i++) {
    const std::string a = i < have.size() ? have[i] : "(nothing)", b = i < need.size() ? need[i] : "(nothing)";
    if (a == b) continue;
    fprintf(stderr,
            "%s:%zu: the generated tables differ from the engine's lists\n  file: %s\n  code: %s\n"
            "run `cmake --build build --target docs_constants` and commit the result\n",
            path, first_line + i, a.c_str(), b.c_str());
    break;
  }
  return 1;
}

static int update(const char *path) {
  std::string text;
  size_t begin, end;
  if (!read_file(path, &text) || !find_block(text, &begin, &end)) {
    fprintf(stderr, "%s: no generated block to update\n", path);
    return 1;
  }
  text.replace(begin, end - begin, generated_block());
  std::ofstream out(path, std::ios::binary);
  out << text;
  return out ? 0 : 1;
}

int main(int argc, char **argv) {
  if (argc == 1) {
    fputs(generated_block().c_str(), stdout);
    return 0;
  }
  if (argc == 3 && strcmp(argv[1], "--check") == 0) return check(argv[2]);
  if (argc == 3 && strcmp(argv[1], "--update") == 0) return update(argv[2]);
  fputs("usage: constant_tables [--check FILE | --update FILE]\n", stderr);
  return 2;
}
