// vorn-inspect: lists the block graphs of stored object files (with hex
// dumps, DWARF and DIE views) or prints statistics over whole graphs.
#include "vorn/inspect/Driver.h"

int main(int Argc, char **Argv) { return vorn::inspect::runInspectTool(Argc, Argv); }
