// The check-lock-files command: concurrent openings of one store directory
// must never shrink any file of its primary generation ("v1.1/" while
// generation 1 is primary): the index, the action cache, every data stripe.
#pragma once

#include "vorn/support/Error.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vorn::stress {

/// Opens the store at --cas once to learn the sizes of its primary
/// generation's files, then 1000 times from a thread pool, each time checking
/// that no file has dropped below its size. Any failure ends the process
/// ("vorn-stress: check-lock-files: ").
void checkLockFiles();

/// The directory of generation Generation inside a store directory.
std::string generationPath(const std::string &CASDir, unsigned Generation = 1);
/// The first data file of generation Generation inside a store directory.
std::string dataFilePath(const std::string &CASDir, unsigned Generation = 1);
/// Opens the store at CASDir (creating it if missing) and answers the
/// directory of its primary generation.
Expected<std::string> primaryGenerationPath(const std::string &CASDir);
/// The regular files of a generation directory, by name.
Expected<std::vector<std::string>> listStoreFiles(const std::string &GenerationDir);

/// The sizes of Paths, in order; a file whose status cannot be read ends the
/// process through ExitOnErr.
std::vector<uint64_t> readFileSizes(const std::vector<std::string> &Paths,
                                    const ExitOnError &ExitOnErr);
/// An error naming the first of Paths whose size in Sizes is below its size
/// in ExpectedSizes; When ends the message ("in iteration 3").
Error checkNoFileShrank(const std::vector<std::string> &Paths,
                        const std::vector<uint64_t> &ExpectedSizes,
                        const std::vector<uint64_t> &Sizes, const std::string &When);

/// Opens the store at CASDir and answers the sizes of Paths (in order) while
/// it is open. A store that cannot be opened is returned as an error; a file
/// whose status cannot be read ends the process through ExitOnErr.
Expected<std::vector<uint64_t>> probeFileSizes(const std::string &CASDir,
                                               const std::vector<std::string> &Paths,
                                               const ExitOnError &ExitOnErr);

/// The 1000 concurrent probes against the expected sizes of Paths; the first
/// probe that finds a file smaller ends the process through ExitOnErr.
void runConcurrentProbes(const std::string &CASDir, const std::vector<std::string> &Paths,
                         const std::vector<uint64_t> &ExpectedSizes, const ExitOnError &ExitOnErr);

/// One probe (task I of the pool).
void checkIteration(int I, const std::string &CASDir, const std::vector<std::string> &Paths,
                    const std::vector<uint64_t> &ExpectedSizes, const ExitOnError &ExitOnErr);

} // namespace vorn::stress
