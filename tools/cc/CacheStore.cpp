/*
 * Finds the directory of the compile cache and opens the object store and action cache kept in it.
 * A caller first settles the directory with cacheDirectory and then hands it to the other
 * functions, which look at no option or environment variable themselves. The size limit is read
 * and recorded by directory alone, without a CacheStore.
 */
#include "CacheStore.h"

#include "vorn/cas/BuiltinCAS.h"
#include "vorn/cas/ondisk/UnifiedOnDiskCache.h"
#include "vorn/support/FileSystem.h"

#include <cstdlib>

namespace vorn::cc {

// The first source that is set wins: option, VORN_CAS_DIR, XDG_CACHE_HOME, HOME. The first two
// name the store itself, the others a parent: HOME=/h gives /h/.cache/vorn.
Expected<std::string> cacheDirectory(const std::optional<std::string> &CasOption) {
  if (CasOption)
    return *CasOption;
  auto Env = [](const char *Name) -> std::optional<std::string> {
    const char *V = std::getenv(Name);
    // A variable set to nothing counts as unset; otherwise an empty HOME would give /.cache/vorn
    // at the root.
    if (!V || !*V)
      return std::nullopt;
    return std::string(V);
  };
  if (std::optional<std::string> D = Env("VORN_CAS_DIR"))
    return *D;
  if (std::optional<std::string> D = Env("XDG_CACHE_HOME"))
    return *D + "/vorn";
  if (std::optional<std::string> D = Env("HOME"))
    return *D + "/.cache/vorn";
  return createStringError(std::errc::invalid_argument,
                           "no store directory: give --cas=DIR or set VORN_CAS_DIR, "
                           "XDG_CACHE_HOME or HOME");
}

Expected<CacheStore> openCacheStore(const std::string &Directory) {
  // Created with its parents first, so that the very first use works on a machine without a cache.
  if (std::error_code EC = sys::fs::create_directories(Directory))
    return createFileError(Directory, EC);
  auto Opened = cas::createOnDiskUnifiedCASDatabases(Directory);
  if (!Opened)
    return Opened.takeError();
  CacheStore S;
  S.Directory = Directory;
  S.Objects = std::move(Opened->first);
  S.Actions = std::move(Opened->second);
  return S;
}

Expected<std::optional<uint64_t>> recordedSizeLimit(const std::string &Directory) {
  return cas::ondisk::UnifiedOnDiskCache::readRecordedSizeLimit(Directory);
}

Error recordSizeLimit(const std::string &Directory, std::optional<uint64_t> Limit) {
  return cas::ondisk::UnifiedOnDiskCache::recordSizeLimit(Directory, Limit);
}

} // namespace vorn::cc
