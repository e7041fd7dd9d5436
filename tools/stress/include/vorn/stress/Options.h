// The command line of vorn-stress. The options are process-wide objects,
// written only by the parse and read afterwards by any thread.
#pragma once

#include "vorn/support/CommandLine.h"

#include <cstdint>
#include <string>

namespace vorn::stress {

/// The command; each literal is a flag of its own ("--gen-data").
enum CommandKind { StressTest = 0, GenData = 1, CheckLockFiles = 2 };

extern cl::opt<CommandKind> Command;
extern cl::opt<std::string> CASPath;
extern cl::opt<bool> PrintConfig;
extern cl::opt<bool> ForceKill;
extern cl::opt<bool> KeepLog;
extern cl::opt<uint32_t> NumShards;
extern cl::opt<uint32_t> TreeDepth;
extern cl::opt<uint32_t> NumChildren;
extern cl::opt<uint32_t> DataLength;
extern cl::opt<uint32_t> PrecentFile;
extern cl::opt<uint64_t> SizeLimit;
extern cl::opt<uint64_t> Timeout;

} // namespace vorn::stress
