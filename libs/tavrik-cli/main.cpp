// The `tavrik` program. Everything it does lives in the tavrik_cli library.

#include <malloc.h>

#include "tavrik-cli/console.hpp"
#include "tavrik-cli/dispatch.hpp"

int main(int argc, char** argv) {
  // Session data (video frames, tunnel and file chunks) is allocated on one thread and freed on
  // another; with glibc's default trim threshold every thread's heap is shrunk and regrown over and
  // over, which costs more than the encryption. Keep up to 32 MiB of freed memory for reuse instead.
  mallopt(M_TRIM_THRESHOLD, 32 << 20);
  // Leave without static destructors: detached threads may still be running.
  tavrik::console::exit_now(tavrik::main(argc, argv));
}
