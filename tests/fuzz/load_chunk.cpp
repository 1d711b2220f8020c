// load_chunk.cpp — fuzz target: arbitrary bytes loaded as a binary chunk, and what
// loads run under the instruction budget and the memory cap.
//
// The loader's checks are all that stands between a damaged or hostile chunk and the
// virtual machine, so whatever passes them must run without a memory fault. Inputs
// whose first byte is not the chunk signature's are source text (run_source).
#include <cstddef>
#include <cstdint>

#include "fuzz_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0 || data[0] != 27) return 0;
  fuzz_load_and_run(data, size);
  return 0;
}
