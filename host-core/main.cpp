#ifndef KIVO_SANITIZE
#include <mimalloc.h>
#endif

#include "startup.hpp"

int main(int argc, char** argv) {
#ifndef KIVO_SANITIZE
  // A reference keeps the linker from dropping mimalloc, which replaces malloc process-wide.
  static volatile int allocator_version = mi_version();
  (void)allocator_version;
#endif
  return kivo::run_host(argc, argv);
}
