// Storing a Mach-O relocatable object as a block graph.
#pragma once

#include "vorn/cas/ObjectStore.h"
#include "vorn/mccas/MCSchema.h"
#include "vorn/support/Error.h"

#include <string_view>

namespace vorn::mccasformats::v1 {

/// Parses and checks the whole file, splits it into blocks, stores them and
/// answers the "mc:assembler" root. The root is stored only after the graph
/// has been rebuilt and compared with FileBytes byte for byte; a refused file
/// leaves no root behind. Errors start with NameForErrors and say what is
/// wrong and where. Safe to call from many threads on one store.
Expected<cas::ObjectProxy> ingestObjectFile(MCSchema &Schema, std::string_view FileBytes,
                                            std::string_view NameForErrors);

/// Success when FileBytes is of a kind the schema stores, judged by its magic
/// and the header fields that say what the file is (not a full check: that is
/// ingestObjectFile's); otherwise an error, starting with NameForErrors, that
/// says what the file is.
Error checkStorableObjectFile(std::string_view FileBytes, std::string_view NameForErrors);

} // namespace vorn::mccasformats::v1
