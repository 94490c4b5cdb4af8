/* Preloaded into an executable under test, it leaks one block of 4242 bytes
   when the process starts: a leak that a leak check must report however the
   process ends. */
#include <stdlib.h>

static void* volatile leaked;

__attribute__((constructor)) static void leakOnce(void) {
  leaked = malloc(4242);
  leaked = NULL;
}
