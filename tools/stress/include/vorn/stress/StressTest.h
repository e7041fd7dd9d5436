// The stress-test command: timed iterations that each open the store at
// --cas, set its size limit, fill it (in this process or through copies of
// the program in gen-data mode, optionally killed mid-write), check that no
// file of the generation it holds open became smaller, then validate and
// prune it.
#pragma once

#include "vorn/stress/Config.h"

#include <cstdint>
#include <string_view>

namespace vorn::stress {

/// Runs iterations until --timeout seconds have passed; the iteration under
/// way when the budget runs out is finished. Argv0 is the program's first
/// command-line word, used to find its own executable.
void runStressTest(const char *Argv0);

/// One iteration with a freshly drawn configuration (printed with
/// --print-config).
void runIteration(const char *Argv0);

/// One iteration with the given configuration; with Fork, the children are
/// started from ProgramPath. Any store error ends the process ("vorn-stress: ").
void runIteration(const Config &Cfg, std::string_view ProgramPath);

/// a * b, or the largest value when that does not fit.
uint64_t saturatingMultiply(uint64_t A, uint64_t B);

} // namespace vorn::stress
