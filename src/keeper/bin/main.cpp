// The keeper as a program of its own: the keeper's code and the C library, nothing else. The
// program file carries it and runs it from memory (platform/process_spawn.cpp), so a keeper costs
// what this small program costs, not what the whole program costs; it takes the same arguments as
// the program started in the keeper's role (keeper/protocol.hpp).
#include <cstring>

#include "keeper/protocol.hpp"

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], velmo::keeper::kRoleArg) != 0) return 125;
  return velmo::keeper::keeper_main(argc - 1, argv + 1);
}
