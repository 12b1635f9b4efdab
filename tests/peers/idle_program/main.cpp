// idle_program: does nothing until it is killed; with IGNORE set in the environment it ignores
// SIGTERM. Tests copy it under other names (a core, an interpreter) to stand for processes
// that are recognised by their program file.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

int main() {
  if (std::getenv("IGNORE")) ::signal(SIGTERM, SIG_IGN);
  for (;;) ::pause();
}
