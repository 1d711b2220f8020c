// run_source.cpp — fuzz target: arbitrary bytes compiled as source text and run
// under the instruction budget and the memory cap.
#include <cstddef>
#include <cstdint>

#include "fuzz_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 0 && data[0] == 27) return 0;  // a binary chunk: load_chunk's input
  fuzz_load_and_run(data, size);
  return 0;
}
