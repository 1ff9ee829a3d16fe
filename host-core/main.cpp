#include <mimalloc.h>

#include "startup.hpp"

int main(int argc, char** argv) {
  // A reference keeps the linker from dropping mimalloc, which replaces malloc process-wide.
  static volatile int allocator_version = mi_version();
  (void)allocator_version;
  return kivo::run_host(argc, argv);
}
