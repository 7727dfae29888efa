/*
 * Hands the process arguments to the relay's own `main` and returns its status.
 */
#include "tavrik-relay/program.hpp"

int main(int argc, char** argv) { return tavrik_relay::main(argc, argv); }
