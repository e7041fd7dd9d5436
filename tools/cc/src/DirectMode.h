// Direct mode: finding a result from the source and its include files
// without running the preprocessor.
//
// The action cache keeps the first value of a key for good, so a manifest is
// never rewritten. Instead the direct key has up to MaxSlots manifest slots,
// each a list of include file paths (the set one preprocessor run read);
// the result of a slot is found under a key of the slot and the current
// contents of every file on its list. Headers that change keep their list,
// and only add a result key; a changed list takes the next free slot.
#pragma once

#include "CacheKeys.h"
#include "CacheStore.h"

#include "vorn/cas/CASID.h"
#include "vorn/support/Error.h"

#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace vorn::cc {

inline constexpr unsigned MaxManifestSlots = 16;

/// The files a preprocessor output names in its line markers, in order of
/// first appearance, without Source and the "<built-in>"-like names.
std::vector<std::string> includedFiles(std::string_view Preprocessed, std::string_view Source);

/// The result recorded for the direct key and the include files as they are
/// now; nothing when no slot matches.
Expected<std::optional<cas::CASID>> findDirect(CacheStore &Store, const Key &DirectKey);

enum class DirectRecord { Recorded, SlotsFull, FileTooNew, TimeMacros, Unreadable };

/// Records Result for the direct key and the include files. Files modified
/// at or after Start (the compilation may have read an older version) and
/// files using __DATE__, __TIME__ or __TIMESTAMP__ keep it from recording;
/// the answer says why.
Expected<DirectRecord> recordDirect(CacheStore &Store, const Key &DirectKey,
                                    std::string_view Source, std::string_view SourceBytes,
                                    const std::vector<std::string> &Includes,
                                    const cas::CASID &Result, const struct timespec &Start);

} // namespace vorn::cc
