// kivo-phone-connector: the WeChat bridge of the desktop interface. Commands arrive on standard
// input and events leave on standard output; the program writes no log.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "connector.hpp"

int main() {
  // A closed output must be an error of the write, not the end of the process.
  ::signal(SIGPIPE, SIG_IGN);
  kivo::phone::run(STDIN_FILENO, STDOUT_FILENO);
  // The pairing task and the platform's tasks end with the process.
  std::_Exit(0);
}
