// The store directory around the generations: names, the event log, the
// generation directories and their lock files, and the recorded hash.
//
//   <dir>/v1.schema              "<hash name> <digest bytes>\n", written once
//   <dir>/v1.log                 one event a line
//   <dir>/v1.<N>/v9.lock         shared-locked by every opening of generation N
//   <dir>/v1.tmp-<pid>-<random>  a generation being created
#pragma once

#include "vorn/support/Error.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::cas::ondisk {

inline constexpr std::string_view ActionsName = "v9.actions";

std::string joinPath(std::string_view A, std::string_view B);
/// The directory of generation N.
std::string generationDir(std::string_view Path, unsigned N);
/// "<Path>: <What>: <strerror(errno)>" as an error carrying errno.
Error errnoError(std::string_view Path, const char *What);

/// Appends one event line to the store's log; a failure to log is ignored.
void appendLog(std::string_view Path, const std::string &Event);

/// Generation numbers present in the directory, ascending.
Expected<std::vector<unsigned>> listGenerations(std::string_view Path);
/// Takes a shared lock on generation N's lock file and answers its
/// descriptor; nothing when the generation is gone or being deleted. With
/// Create a missing lock file is made.
Expected<std::optional<int>> lockGeneration(std::string_view Path, unsigned N,
                                            bool Create = false);
/// Creates generation N, complete with its lock file; losing the race to
/// another creator is success. Why is appended to the log line.
Error createGeneration(std::string_view Path, unsigned N, const std::string &Why);
/// Deletes every generation but the two newest that no opening has locked,
/// and private directories of creators that died.
Error removeUnusedGenerations(std::string_view Path);

/// "<name> (<size> bytes)", how errors name a hash.
std::string hashText(std::string_view Name, unsigned Size);
/// The hash recorded in the store: nothing when none is recorded yet.
Expected<std::optional<std::pair<std::string, unsigned>>> readSchemaFile(std::string_view Path);
/// Records the hash in a new store or checks it against the one recorded.
Error checkOrRecordSchema(std::string_view Path, std::string_view HashName, unsigned HashSize);

} // namespace vorn::cas::ondisk
