// The compiler's diagnostics as the caller would have seen them. vorn-cc
// captures the compiler's standard error, so the compiler never sees the
// caller's terminal and would not colour its messages. Unless the caller
// chose colours with an option, every compilation through the cache is asked
// for colours, so the stored messages carry them whoever compiled first;
// they are shown as they are on a terminal where the compiler would colour,
// and without the colour sequences elsewhere. The choice stays out of the
// keys: it decides nothing in the object.
#pragma once

#include "Arguments.h"

#include <string>
#include <string_view>
#include <vector>

namespace vorn::cc {

/// The arguments that ask the compiler for colours (none when the caller's
/// own options decide).
std::vector<std::string> colourArguments(const Compilation &C);

/// Stored diagnostics as this caller gets them.
std::string diagnosticsForCaller(const Compilation &C, std::string_view Stored);

/// Text without terminal control sequences (CSI ... final byte, OSC ... ST).
std::string withoutColours(std::string_view Text);

} // namespace vorn::cc
