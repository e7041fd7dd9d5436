/*
 * Defines the option objects that main fills by parsing the command line. Command has no name of
 * its own, so its values are the flags, and the stress test runs when none is given.
 */
#include "vorn/stress/Options.h"

namespace vorn::stress {

// Registration order is the order of the help listing.
cl::opt<CommandKind> Command(cl::desc("choose command action:"), cl::init(StressTest),
                             cl::values(clEnumValN(StressTest, "stress-test", "stress test CAS"),
                                        clEnumValN(GenData, "gen-data",
                                                   "fill CAS with random data"),
                                        clEnumValN(CheckLockFiles, "check-lock-files",
                                                   "check lock files")));

cl::opt<std::string> CASPath("cas", cl::desc("CAS path on disk for testing"), cl::Required);
cl::opt<bool> PrintConfig("print-config", cl::desc("print randomly generated configuration"));
cl::opt<bool> ForceKill("force-kill", cl::desc("force kill subprocess to test termination"));
// Unless this is set, each stress iteration removes v1.log before it opens the store.
cl::opt<bool> KeepLog("keep-log", cl::desc("keep log and do not rotate the log"));
// Zero means "not given" for this and the next three: Config::fromValues then takes 20 shards,
// depth 8, 32 children and 4096 bytes. Stress iterations draw their own values instead.
cl::opt<uint32_t> NumShards("num-shards", cl::desc("number of shards"), cl::init(0u));
cl::opt<uint32_t> TreeDepth("tree-depth", cl::desc("tree depth"), cl::init(0u));
cl::opt<uint32_t> NumChildren("num-children", cl::desc("number of child nodes"), cl::init(0u));
cl::opt<uint32_t> DataLength("data-length", cl::desc("data length"), cl::init(0u));
cl::opt<uint32_t> PrecentFile("precent-file",
                              cl::desc("percentage of nodes that is long enough to be file based"),
                              cl::init(0u));
cl::opt<uint64_t> SizeLimit("size-limit", cl::desc("CAS size limit (in MB)"),
                            cl::init(uint64_t(100)));
// Compared only between iterations, so a run may last longer; 0 runs none.
cl::opt<uint64_t> Timeout("timeout", cl::desc("test timeout (in seconds)"),
                          cl::init(uint64_t(180)));

} // namespace vorn::stress
