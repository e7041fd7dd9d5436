// How the files of a store are opened.
#pragma once

#include <cstdint>

namespace vorn::cas::ondisk {

enum class StoreAccess : uint8_t {
  Create,   // created if missing (a generation being made, or a bare database)
  Existing, // must exist and be whole; read and written
  ReadOnly, // must exist and be whole; mapped read-only, never written or grown
};

} // namespace vorn::cas::ondisk
