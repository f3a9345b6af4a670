// The desktop app's process entry: all of its life is app_run. Built twice:
// `quorrin` (the development flavour the tests start) and `quorrin-nightly`
// (QUORRIN_RELEASE_BUILD: the release flavour, which `make run` starts).
//
// The build's store flavour is the executable's: `quorrin` (what the tests
// start) is a development build and decides as the development flavour
// does ("store.cutover decision=stayFile reason=cutoverNotEnabled", then the
// "store-select" thread, which takes this PC's engine store as its dev store
// when the engine has one); `quorrin-nightly`, built from the same objects
// with only `main.cpp` compiled once more (`app_run`'s `StoreBuild::release`),
// runs the release decision (the cutover), and is what `make run` starts;
// `-DQUORRIN_RELEASE=ON` makes `quorrin` the release flavour too.
// `QUORRIN_TEST_STORE_FLAVOUR` makes a development build run another
// flavour's decision ("nightly": the cutover), for tests.
#include <malloc.h>

#include "app/lib.h"

int main(int argc, char** argv) {
  // The app allocates and frees a large block for every big message it
  // passes on (a hydrated window is up to 16 MiB, read, decoded and written
  // to the page). glibc handed each block back to the kernel (an munmap, or
  // an arena trimmed by madvise) and the next message faulted its pages in
  // again, which cost more than the message's own work. Blocks under 32 MiB
  // now come from the heap, and up to 64 MiB of free room stays there.
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
#ifdef QUORRIN_RELEASE_BUILD
  quorrin::app::app_run(argc, argv, quorrin::app::StoreBuild::release);
#else
  quorrin::app::app_run(argc, argv, quorrin::app::StoreBuild::development);
#endif
}
