// The launcher executable: everything happens in the shell's run().
#include "shell/run.hpp"

int main(int argc, char** argv) {
  return dhv::shell::run(argc, argv);
}
