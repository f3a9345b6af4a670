// tillerd: the engine daemon.
#include "engine/server/serve.h"

int main(int argc, char** argv) { return quorrin::server::engine_main(argc, argv); }
