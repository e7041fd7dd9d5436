/*
 * Builds the version text from the project version and the store format number.
 */
#include "vorn/cas/Version.h"

#include "ondisk/StoreFile.h"

namespace vorn::cas {

std::string getVersionText() {
  return std::string(VORN_PROJECT_VERSION) + " (store format " +
         std::to_string(ondisk::StoreFileVersion) + ")";
}

} // namespace vorn::cas
