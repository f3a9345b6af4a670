// The desktop app's process entry: all of its life is app_run.
#include "app/lib.h"

int main(int argc, char** argv) { quorrin::app::app_run(argc, argv); }
