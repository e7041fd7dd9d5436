// A post-order walk over the graph under one object of a graph database:
// every node once, however many paths reach it, children before parents, on
// an explicit stack (graphs are as deep as they like).
#pragma once

#include "vorn/cas/ondisk/OnDiskGraphDB.h"
#include "vorn/support/Error.h"
#include "vorn/support/FunctionRef.h"

namespace vorn::cas::ondisk {

/// Calls Visit for each node under Root after all its references; stops at
/// and answers Visit's first error. A node whose data is not stored fails
/// with "node doesn't exist" (invalid argument) before Visit sees its
/// parents.
Error walkGraphPostOrder(OnDiskGraphDB &DB, ObjectID Root,
                         function_ref<Error(ObjectID, ObjectHandle)> Visit);

} // namespace vorn::cas::ondisk
