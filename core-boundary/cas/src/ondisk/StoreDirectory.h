// The store directory around the generations: names, the event log, the
// generation directories and their lock files, and the recorded hash.
//
//   <dir>/v1.schema              "<hash name> <digest bytes>\n", written once
//   <dir>/v1.log                 one event a line; v1.log.1 the one before
//   <dir>/v1.<N>/v10.lock        shared-locked by every opening of generation N
//   <dir>/v1.<N>/v10.*           the generation's store files (names below)
//   <dir>/v1.tmp-<pid>-<random>  a generation being created
//
// Everything below the store directory is reached relative to its open
// descriptor and never through a symbolic link.
#pragma once

#include "DirHandle.h"
#include "vorn/support/Error.h"
#include "vorn/support/FunctionRef.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::cas::ondisk {

// The files of a generation. Their prefix is the version of the set of files
// a generation holds: it changes whenever that set does.
inline constexpr std::string_view LockName = "v10.lock";
inline constexpr std::string_view IndexName = "v10.index";
inline constexpr std::string_view ActionsName = "v10.actions";
/// The data pool is split in stripes, one file each, so that writers that
/// take different stripes never share a file's fresh pages.
inline constexpr unsigned DataStripes = 8;
/// "v10.data.<Stripe>".
std::string dataStripeName(unsigned Stripe);

/// The name of generation N's directory.
std::string generationName(unsigned N);

/// Bytes past which the log is moved aside to "v1.log.1" (so a store's logs
/// never take more than about twice this).
inline constexpr uint64_t MaxLogBytes = uint64_t(4) << 20;

/// Appends one event line to the store's log. Only a symbolic link where the
/// log is is an error; any other failure to log is ignored.
Error appendLog(const DirHandle &Root, const std::string &Event);

/// Generation numbers present in the directory, ascending.
Expected<std::vector<unsigned>> listGenerations(const DirHandle &Root);
/// Takes a shared lock on generation N's lock file and answers its
/// descriptor; nothing when the generation is gone or being deleted. With
/// Create a missing lock file is made; with ReadOnly it is opened for reading.
Expected<std::optional<int>> lockGeneration(const DirHandle &Root, unsigned N, bool Create,
                                            bool ReadOnly);
/// Creates generation N, complete with its lock file and the files Populate
/// makes in it (given the private directory's path) before it is renamed into
/// place; losing the race to another creator is success. Why is appended to
/// the log line.
Error createGeneration(const DirHandle &Root, unsigned N, const std::string &Why,
                       function_ref<Error(const std::string &Dir)> Populate);
/// Deletes every generation but the two newest that no opening has locked,
/// and private directories of creators that died.
Error removeUnusedGenerations(const DirHandle &Root);

/// "<name> (<size> bytes)", how errors name a hash.
std::string hashText(std::string_view Name, unsigned Size);
/// The hash recorded in the store: nothing when none is recorded yet.
Expected<std::optional<std::pair<std::string, unsigned>>> readSchemaFile(const DirHandle &Root);
/// Records the hash in a new store or checks it against the one recorded;
/// with ReadOnly a store without one is an error.
Error checkOrRecordSchema(const DirHandle &Root, std::string_view HashName, unsigned HashSize,
                          bool ReadOnly);

} // namespace vorn::cas::ondisk
