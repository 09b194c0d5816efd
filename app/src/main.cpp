#include "app/src/program_main.h"
#include "platform/os/console.h"

int main(int argc, char** argv) {
  // A closed output pipe (korvik-desktop --version | true) fails the write, not the run.
  korvik::os::ignore_broken_pipe();
  return korvik::app::program_main(argc, argv);
}
