#include "DirectMode.h"

#include "vorn/support/FileSystem.h"
#include "vorn/support/SHA256.h"

#include <set>
#include <sys/stat.h>

namespace vorn::cc {

namespace {

constexpr std::string_view ManifestMagic = "vorn-cc manifest 1\n";

Key slotKey(const Key &DirectKey, unsigned Slot) {
  return KeyBuilder("manifest").add(DirectKey).add(std::to_string(Slot)).final();
}

bool usesTimeMacros(std::string_view Text) {
  for (std::string_view M : {"__DATE__", "__TIME__", "__TIMESTAMP__"})
    if (Text.find(M) != std::string_view::npos)
      return true;
  return false;
}

std::optional<std::string> readText(const std::string &Path) {
  Expected<std::vector<char>> Data = sys::fs::readFile(Path);
  if (!Data) {
    consumeError(Data.takeError());
    return std::nullopt;
  }
  return std::string(Data->begin(), Data->end());
}

// The manifest node's data: the magic, then each path ended by a NUL.
std::string encodeManifest(const std::vector<std::string> &Paths) {
  std::string Data(ManifestMagic);
  for (const std::string &P : Paths)
    Data += P + '\0';
  return Data;
}

std::optional<std::vector<std::string>> decodeManifest(std::string_view Data) {
  if (Data.substr(0, ManifestMagic.size()) != ManifestMagic)
    return std::nullopt;
  Data.remove_prefix(ManifestMagic.size());
  std::vector<std::string> Paths;
  while (!Data.empty()) {
    size_t End = Data.find('\0');
    if (End == std::string_view::npos || End == 0)
      return std::nullopt;
    Paths.emplace_back(Data.substr(0, End));
    Data.remove_prefix(End + 1);
  }
  return Paths;
}

// The result key of a slot with the include files' current contents given
// by Contents(I); nothing when a file cannot be read.
template <typename ContentsFn>
std::optional<Key> stateKey(const Key &DirectKey, unsigned Slot,
                            const std::vector<std::string> &Paths, ContentsFn Contents) {
  KeyBuilder B("include-state");
  B.add(DirectKey).add(std::to_string(Slot));
  for (size_t I = 0; I < Paths.size(); ++I) {
    std::optional<Key> Digest = Contents(I);
    if (!Digest)
      return std::nullopt;
    B.add(Paths[I]).add(*Digest);
  }
  return B.final();
}

bool before(const struct timespec &A, const struct timespec &B) {
  return A.tv_sec < B.tv_sec || (A.tv_sec == B.tv_sec && A.tv_nsec < B.tv_nsec);
}

// What a lookup and a recording need of an include file, remembered in the
// action cache under the file's identity and times (device, inode, size,
// modification and change time), so that each file is read and hashed once
// while it stays as it is, whichever process meets it first.
struct FileFacts {
  Key Digest;             // SHA-256 of the bytes
  bool UsesTimeMacros;    // __DATE__, __TIME__ or __TIMESTAMP__ appear
  struct timespec Modified, Changed;
};

// A regular file's identity and times (device, inode, size, modification
// and change time) as raw bytes.
std::string statIdentity(const struct stat &St) {
  uint64_t Fields[] = {uint64_t(St.st_dev),          uint64_t(St.st_ino),
                       uint64_t(St.st_size),         uint64_t(St.st_mtim.tv_sec),
                       uint64_t(St.st_mtim.tv_nsec), uint64_t(St.st_ctim.tv_sec),
                       uint64_t(St.st_ctim.tv_nsec)};
  return std::string(reinterpret_cast<const char *>(Fields), sizeof Fields);
}

bool statRegular(const std::string &Path, struct stat &St) {
  return ::stat(Path.c_str(), &St) == 0 && S_ISREG(St.st_mode);
}

// The result key of a slot with the include files' identities and times
// Stats: what a lookup that found the files all settled and unchanged
// answers without reading their facts one by one.
Key statStateKey(const Key &DirectKey, unsigned Slot, const std::vector<std::string> &Paths,
                 const std::vector<struct stat> &Stats) {
  KeyBuilder B("include-stat-state");
  B.add(DirectKey).add(std::to_string(Slot));
  for (size_t I = 0; I < Paths.size(); ++I)
    B.add(Paths[I]).add(statIdentity(Stats[I]));
  return B.final();
}

// File times tick coarsely: a file changed less than SettleSeconds ago could
// change again without a new time, so its facts are not remembered.
class FileFactsCache {
public:
  explicit FileFactsCache(CacheStore &Store) : Store(Store) {
    ::clock_gettime(CLOCK_REALTIME, &Now);
  }

  // Whether times this old change whenever the file does.
  bool settled(const struct stat &St) const {
    struct timespec Settled = Now;
    Settled.tv_sec -= SettleSeconds;
    return before(St.st_mtim, Settled) && before(St.st_ctim, Settled);
  }

  // The facts of the regular file at Path whose stat is St.
  std::optional<FileFacts> facts(const std::string &Path, const struct stat &St) {
    Key Identity = KeyBuilder("file-facts")
                       .add(Path)
                       .add(std::to_string(St.st_dev) + ":" + std::to_string(St.st_ino))
                       .add(std::to_string(St.st_size))
                       .add(std::to_string(St.st_mtim.tv_sec) + "." +
                            std::to_string(St.st_mtim.tv_nsec))
                       .add(std::to_string(St.st_ctim.tv_sec) + "." +
                            std::to_string(St.st_ctim.tv_nsec))
                       .final();
    FileFacts F{{}, false, St.st_mtim, St.st_ctim};
    if (remembered(Identity, F))
      return F;
    std::optional<std::string> Text = readText(Path);
    if (!Text)
      return std::nullopt;
    F.Digest = SHA256::hash(*Text);
    F.UsesTimeMacros = usesTimeMacros(*Text);
    if (settled(St))
      remember(Identity, F);
    return F;
  }

private:
  static constexpr time_t SettleSeconds = 2;

  // The node: the 32 digest bytes, then 1 or 0 for the time macros.
  // Failures here only cost the shortcut: the file is read instead.
  bool remembered(const Key &Identity, FileFacts &F) {
    Expected<std::optional<cas::CASID>> ID = Store.Actions->get(Identity);
    if (!ID) {
      consumeError(ID.takeError());
      return false;
    }
    if (!*ID)
      return false;
    Expected<cas::ObjectProxy> Node = Store.Objects->getProxy(**ID);
    if (!Node) {
      consumeError(Node.takeError());
      return false;
    }
    std::string_view Data = Node->getData();
    if (Data.size() != F.Digest.size() + 1 || Node->getNumReferences() != 0 ||
        uint8_t(Data.back()) > 1)
      return false;
    std::copy(Data.begin(), Data.end() - 1, F.Digest.begin());
    F.UsesTimeMacros = Data.back() == 1;
    return true;
  }
  void remember(const Key &Identity, const FileFacts &F) {
    std::string Data(reinterpret_cast<const char *>(F.Digest.data()), F.Digest.size());
    Data += char(F.UsesTimeMacros ? 1 : 0);
    Expected<cas::ObjectRef> Node = Store.Objects->store({}, Data);
    if (!Node) {
      consumeError(Node.takeError());
      return;
    }
    if (Error E = Store.Actions->put(Identity, Store.Objects->getID(*Node)))
      consumeError(std::move(E));
  }

  CacheStore &Store;
  struct timespec Now;
};

} // namespace

std::vector<std::string> includedFiles(std::string_view Text, std::string_view Source) {
  std::vector<std::string> Files;
  std::set<std::string, std::less<>> Seen{std::string(Source)};
  size_t Pos = 0;
  while (Pos < Text.size()) {
    size_t End = Text.find('\n', Pos);
    if (End == std::string_view::npos)
      End = Text.size();
    std::string_view Line = Text.substr(Pos, End - Pos);
    Pos = End + 1;
    // Line markers: # <line> "<file>" <flags>, the name escaped as a C string.
    if (Line.size() < 5 || Line[0] != '#' || Line[1] != ' ')
      continue;
    size_t Quote = Line.find('"');
    if (Quote == std::string_view::npos)
      continue;
    std::string Name;
    size_t I = Quote + 1;
    for (; I < Line.size() && Line[I] != '"'; ++I) {
      if (Line[I] == '\\' && I + 1 < Line.size())
        ++I;
      Name += Line[I];
    }
    // With -g the working directory comes as a name ending in "/".
    if (I == Line.size() || Name.empty() || Name[0] == '<' || Name.back() == '/' ||
        Seen.count(Name))
      continue;
    Seen.insert(Name);
    Files.push_back(std::move(Name));
  }
  return Files;
}

Expected<std::optional<cas::CASID>> findDirect(CacheStore &Store, const Key &DirectKey) {
  FileFactsCache Files(Store);
  for (unsigned Slot = 0; Slot < MaxManifestSlots; ++Slot) {
    Expected<std::optional<cas::CASID>> Manifest = Store.Actions->get(slotKey(DirectKey, Slot));
    if (!Manifest)
      return Manifest.takeError();
    if (!*Manifest)
      return std::nullopt;
    Expected<cas::ObjectProxy> Node = Store.Objects->getProxy(**Manifest);
    if (!Node)
      return Node.takeError();
    std::optional<std::vector<std::string>> Paths = decodeManifest(Node->getData());
    if (!Paths)
      return createStringError(std::errc::illegal_byte_sequence,
                               "cache entry " + (*Manifest)->toString() + " is not a manifest");
    // The files as they stand: unchanged since a lookup or recording that
    // found them all settled, they name its result without a lookup per file.
    std::vector<struct stat> Stats(Paths->size());
    bool AllRegular = true, AllSettled = true;
    for (size_t I = 0; I < Paths->size() && AllRegular; ++I) {
      AllRegular = statRegular((*Paths)[I], Stats[I]);
      AllSettled = AllSettled && Files.settled(Stats[I]);
    }
    if (!AllRegular)
      continue;
    Key StatState = statStateKey(DirectKey, Slot, *Paths, Stats);
    if (AllSettled) {
      Expected<std::optional<cas::CASID>> Known = Store.Actions->get(StatState);
      if (!Known)
        return Known.takeError();
      if (*Known)
        return *Known;
    }
    std::optional<Key> State = stateKey(DirectKey, Slot, *Paths, [&](size_t I) {
      std::optional<FileFacts> F = Files.facts((*Paths)[I], Stats[I]);
      return F ? std::optional(F->Digest) : std::nullopt;
    });
    if (!State)
      continue;
    Expected<std::optional<cas::CASID>> Result = Store.Actions->get(*State);
    if (!Result)
      return Result.takeError();
    if (*Result) {
      // Failing, it costs only the shortcut.
      if (AllSettled)
        consumeError(Store.Actions->put(StatState, **Result));
      return *Result;
    }
  }
  return std::nullopt;
}

Expected<DirectRecord> recordDirect(CacheStore &Store, const Key &DirectKey,
                                    std::string_view Source, std::string_view SourceBytes,
                                    const std::vector<std::string> &Includes,
                                    const cas::CASID &Result, const struct timespec &Start) {
  if (usesTimeMacros(SourceBytes))
    return DirectRecord::TimeMacros;
  std::vector<Key> Digests;
  std::vector<struct stat> Stats;
  for (const std::string &Path : std::vector<std::string>{std::string(Source)}) {
    struct stat St;
    if (::stat(Path.c_str(), &St) != 0)
      return DirectRecord::Unreadable;
    if (!before(St.st_mtim, Start) || !before(St.st_ctim, Start))
      return DirectRecord::FileTooNew;
  }
  FileFactsCache Files(Store);
  bool AllSettled = true;
  for (const std::string &Path : Includes) {
    struct stat &St = Stats.emplace_back();
    if (!statRegular(Path, St))
      return DirectRecord::Unreadable;
    AllSettled = AllSettled && Files.settled(St);
    std::optional<FileFacts> F = Files.facts(Path, St);
    if (!F)
      return DirectRecord::Unreadable;
    if (!before(F->Modified, Start) || !before(F->Changed, Start))
      return DirectRecord::FileTooNew;
    if (F->UsesTimeMacros)
      return DirectRecord::TimeMacros;
    Digests.push_back(F->Digest);
  }
  Expected<cas::ObjectRef> Manifest = Store.Objects->store({}, encodeManifest(Includes));
  if (!Manifest)
    return Manifest.takeError();
  cas::CASID ManifestID = Store.Objects->getID(*Manifest);
  for (unsigned Slot = 0; Slot < MaxManifestSlots; ++Slot) {
    Key SlotKey = slotKey(DirectKey, Slot);
    Expected<std::optional<cas::CASID>> Existing = Store.Actions->get(SlotKey);
    if (!Existing)
      return Existing.takeError();
    if (!*Existing) {
      // First value wins: a racing process may take this slot with another
      // list, which the put reports; then try the next slot.
      if (Error E = Store.Actions->put(SlotKey, ManifestID)) {
        consumeError(std::move(E));
        continue;
      }
    } else if (**Existing != ManifestID) {
      continue;
    }
    std::optional<Key> State =
        stateKey(DirectKey, Slot, Includes, [&](size_t I) { return std::optional(Digests[I]); });
    if (Error E = Store.Actions->put(*State, Result)) {
      // Another result for the same inputs came first; it stays.
      consumeError(std::move(E));
    } else if (AllSettled) {
      // Failing, it costs only the shortcut.
      consumeError(Store.Actions->put(statStateKey(DirectKey, Slot, Includes, Stats), Result));
    }
    return DirectRecord::Recorded;
  }
  return DirectRecord::SlotsFull;
}

} // namespace vorn::cc
