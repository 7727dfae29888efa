// The `tavrik` program. Everything it does lives in the tavrik_cli library.

#include "tavrik-cli/console.hpp"
#include "tavrik-cli/dispatch.hpp"

int main(int argc, char** argv) {
  // Leave without static destructors: detached threads may still be running.
  tavrik::console::exit_now(tavrik::main(argc, argv));
}
