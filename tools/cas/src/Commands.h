// The vorn-cas commands, one a file. Each writes its answer to standard
// output and returns the exit status, or an error (exit status 1).
#pragma once

#include "Session.h"

namespace vorn::cas::tool {

Expected<int> runStats(Session &S, const CommandArgs &A);
Expected<int> runValidate(Session &S, const CommandArgs &A);
Expected<int> runCollect(Session &S, const CommandArgs &A);
Expected<int> runLimit(Session &S, const CommandArgs &A);
Expected<int> runCat(Session &S, const CommandArgs &A);
Expected<int> runRefs(Session &S, const CommandArgs &A);
Expected<int> runType(Session &S, const CommandArgs &A);
Expected<int> runSize(Session &S, const CommandArgs &A);
Expected<int> runList(Session &S, const CommandArgs &A);
Expected<int> runPut(Session &S, const CommandArgs &A);
/// Needs no open store: the hash is the one recorded in --cas, if any.
Expected<int> runHash(Session &S, const CommandArgs &A);
Expected<int> runAction(Session &S, const CommandArgs &A);

} // namespace vorn::cas::tool
