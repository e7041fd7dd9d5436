// The check-lock-files command: concurrent openings of one store directory
// must never shrink the data file of its primary generation ("v1.1/v10.data.0"
// while generation 1 is primary).
#pragma once

#include "vorn/support/Error.h"

#include <cstdint>
#include <string>

namespace vorn::stress {

/// Opens the store at --cas once to learn the data file's size, then 1000
/// times from a thread pool, each time checking the size has not dropped
/// below it. Any failure ends the process ("vorn-stress: check-lock-files: ").
void checkLockFiles();

/// The data file of generation Generation inside a store directory.
std::string dataFilePath(const std::string &CASDir, unsigned Generation = 1);
/// Opens the store at CASDir (creating it if missing) and answers the data
/// file of its primary generation.
Expected<std::string> primaryDataFilePath(const std::string &CASDir);

/// Opens the store at CASDir and answers its data file's size while it is
/// open. A store that cannot be opened is returned as an error; a data file
/// whose status cannot be read ends the process through ExitOnErr.
Expected<uint64_t> probeDataFileSize(const std::string &CASDir, const std::string &DataPath,
                                     const ExitOnError &ExitOnErr);

/// The 1000 concurrent probes against an expected size; the first probe that
/// finds the file smaller ends the process through ExitOnErr.
void runConcurrentProbes(const std::string &CASDir, const std::string &DataPath,
                         uint64_t ExpectedSize, const ExitOnError &ExitOnErr);

/// One probe (task I of the pool).
void checkIteration(int I, const std::string &CASDir, const std::string &DataPath,
                    uint64_t ExpectedSize, const ExitOnError &ExitOnErr);

} // namespace vorn::stress
