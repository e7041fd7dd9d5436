// stats [--json] [--kinds] [--quick]: what the store holds and what it costs.
// The space figures come from the store files' headers; the counts need one
// walk of the tries, which --quick leaves out (O(1) in the object count).
#include "Commands.h"
#include "ObjectKind.h"
#include "vorn/support/SizeText.h"

#include "vorn/cas/ondisk/UnifiedOnDiskCache.h"
#include "vorn/support/raw_ostream.h"

#include <map>

namespace vorn::cas::tool {

namespace {

// Everything the two printers need, gathered in full by runStats before either one runs.
struct StoreFigures {
  // Each generation found in the store directory, whether or not this process has it open. The
  // printers match it to Open by number.
  std::vector<ondisk::GenerationOnDisk> OnDisk;
  std::vector<ondisk::GenerationFigures> Open;
  // Empty when no limit is set: printed as "none" in text and null in JSON.
  std::optional<uint64_t> Limit;
  uint64_t Objects = 0, ActionEntries = 0, LogicalBytes = 0, RecordBytes = 0, UsedBytes = 0,
           AllocatedBytes = 0;
  // Filled only for --kinds. Being a sorted map, it prints in the same order on every run.
  std::map<std::string, uint64_t> Kinds;
  bool Counted = true; // objects, entries and record bytes were counted
};

std::string jsonString(std::string_view Text) {
  std::string Out = "\"";
  for (char C : Text) {
    if (C == '"' || C == '\\')
      Out += '\\';
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative, compare
    // below 0x20 and be escaped by mistake.
    if (static_cast<unsigned char>(C) < 0x20) {
      // Six characters and the terminator fit, since the value is below 0x20 here and never needs
      // more than four hex digits.
      char Buf[8];
      std::snprintf(Buf, sizeof(Buf), "\\u%04x", C);
      Out += Buf;
      continue;
    }
    Out += C;
  }
  return Out + "\"";
}

void printText(const Session &S, const StoreFigures &F, bool WithKinds) {
  raw_ostream &OS = outs();
  const HashSchema &Hash = S.CAS->getHashSchema();
  OS << "store:             " << S.Spec << "\n";
  OS << "hash:              " << Hash.Name << " (" << Hash.DigestSize << " bytes)\n";
  OS << "generations:       ";
  // Runs from the last entry to the first. The test decrements I, so with two entries the body
  // sees I = 1, followed by a comma, and then I = 0, followed by the newline.
  for (size_t I = F.OnDisk.size(); I-- > 0;) {
    OS << "v1." << F.OnDisk[I].Number;
    // A generation that is on disk but not open matches nothing here and is printed without a
    // role.
    for (const ondisk::GenerationFigures &G : F.Open)
      if (G.Number == F.OnDisk[I].Number)
        OS << (G.Primary ? " (primary)" : " (upstream)");
    OS << (I ? ", " : "\n");
  }
  OS << "size limit:        " << (F.Limit ? formatSize(*F.Limit) : std::string("none")) << "\n";
  if (F.Counted) {
    OS << "objects:           " << F.Objects << "\n";
    OS << "action entries:    " << F.ActionEntries << "\n";
    OS << "logical bytes:     " << formatSize(F.LogicalBytes) << "\n";
    OS << "stored records:    " << formatSize(F.RecordBytes) << "\n";
  }
  OS << "used file space:   " << formatSize(F.UsedBytes) << "\n";
  OS << "allocated on disk: " << formatSize(F.AllocatedBytes) << "\n";
  // Guards the division. 150 record bytes over 200 logical bytes print as 0.75; a store with no
  // logical bytes gets no ratio line.
  if (F.LogicalBytes) {
    char Buf[64];
    std::snprintf(Buf, sizeof(Buf), "%.2f",
                  static_cast<double>(F.RecordBytes) / static_cast<double>(F.LogicalBytes));
    OS << "records/logical:   " << Buf << "\n";
  }
  // With a single open generation these lines would only repeat the totals above.
  if (F.Open.size() > 1 && F.Counted)
    for (const ondisk::GenerationFigures &G : F.Open)
      OS << "  v1." << G.Number << ": " << G.Content.Objects << " objects, " << G.ActionEntries
         << " action entries, " << formatSize(G.Content.RecordBytes) << " record bytes\n";
  if (WithKinds) {
    OS << "kinds (primary generation):\n";
    for (const auto &[Kind, Count] : F.Kinds)
      OS << "  " << Kind << ": " << Count << "\n";
  }
}

void printJson(const Session &S, const StoreFigures &F, bool WithKinds) {
  raw_ostream &OS = outs();
  const HashSchema &Hash = S.CAS->getHashSchema();
  OS << "{\"store\": " << jsonString(S.Spec) << ", \"hash\": " << jsonString(Hash.Name)
     << ", \"digest_bytes\": " << Hash.DigestSize << ",\n \"generations\": [";
  for (size_t I = 0; I != F.OnDisk.size(); ++I) {
    const ondisk::GenerationOnDisk &D = F.OnDisk[I];
    OS << (I ? ",\n   " : "\n   ") << "{\"number\": " << D.Number
       << ", \"allocated_bytes\": " << D.AllocatedBytes;
    // Joins the open generation's figures to the directory entry by number. Without counts only
    // the role and used bytes are written, so a reader sees missing keys and not misleading zeros.
    // A generation that is not open keeps just its number and allocated bytes.
    for (const ondisk::GenerationFigures &G : F.Open)
      if (G.Number == D.Number && !F.Counted)
        OS << ", \"role\": \"" << (G.Primary ? "primary" : "upstream")
           << "\", \"used_bytes\": " << G.UsedBytes;
      else if (G.Number == D.Number)
        OS << ", \"role\": \"" << (G.Primary ? "primary" : "upstream")
           << "\", \"objects\": " << G.Content.Objects
           << ", \"index_records\": " << G.Content.IndexRecords
           << ", \"action_entries\": " << G.ActionEntries
           << ", \"logical_bytes\": " << G.Content.LogicalBytes
           << ", \"record_bytes\": " << G.Content.RecordBytes
           << ", \"used_bytes\": " << G.UsedBytes;
    OS << "}";
  }
  OS << "],\n \"size_limit\": ";
  // JSON carries the plain byte count, where the text form uses formatSize.
  if (F.Limit)
    OS << *F.Limit;
  else
    OS << "null";
  if (F.Counted)
    OS << ", \"objects\": " << F.Objects << ", \"action_entries\": " << F.ActionEntries
       << ", \"logical_bytes\": " << F.LogicalBytes << ", \"record_bytes\": " << F.RecordBytes;
  OS << ", \"used_bytes\": " << F.UsedBytes << ", \"allocated_bytes\": " << F.AllocatedBytes;
  if (WithKinds) {
    OS << ",\n \"kinds\": {";
    // Map iteration gives no index, so this flag decides where the separating comma goes.
    bool First = true;
    for (const auto &[Kind, Count] : F.Kinds) {
      OS << (First ? "" : ", ") << jsonString(Kind) << ": " << Count;
      First = false;
    }
    OS << "}";
  }
  OS << "}\n";
}

/// A Redis store has no generations or files: what it holds, counted.
Expected<int> runRemoteStats(Session &S, const CommandArgs &A) {
  Expected<remote::RedisStore::Figures> F = S.Remote->countKeys();
  if (!F)
    return F.takeError();
  const HashSchema &Hash = S.CAS->getHashSchema();
  raw_ostream &OS = outs();
  if (A.Json) {
    OS << "{\"store\": " << jsonString(S.Spec) << ", \"hash\": " << jsonString(Hash.Name)
       << ", \"digest_bytes\": " << Hash.DigestSize << ", \"objects\": " << F->Objects
       << ", \"action_entries\": " << F->ActionEntries << "}\n";
    return ExitOK;
  }
  OS << "store:             " << S.Spec << "\n";
  OS << "hash:              " << Hash.Name << " (" << Hash.DigestSize << " bytes)\n";
  OS << "objects:           " << F->Objects << "\n";
  OS << "action entries:    " << F->ActionEntries << "\n";
  return ExitOK;
}

} // namespace

// Collects all figures first and prints last, so an error on the way leaves no half-written report
// on the output.
Expected<int> runStats(Session &S, const CommandArgs &A) {
  // Must come before requireDisk, which would refuse a Redis session because its Disk is null.
  if (S.Remote)
    return runRemoteStats(S, A);
  Expected<ondisk::UnifiedOnDiskCache *> Disk = S.requireDisk("stats");
  if (!Disk)
    return Disk.takeError();
  StoreFigures F;
  // Spec is still the directory path here: openSession replaces it only for Redis.
  Expected<std::vector<ondisk::GenerationOnDisk>> OnDisk =
      ondisk::UnifiedOnDiskCache::listGenerationsOnDisk(S.Spec);
  if (!OnDisk)
    return OnDisk.takeError();
  F.OnDisk = std::move(*OnDisk);
  // Set before the figures are fetched, as it both decides whether the tries are walked and tells
  // the printers which fields to show.
  F.Counted = !A.Quick;
  Expected<std::vector<ondisk::GenerationFigures>> Open = (*Disk)->getGenerationFigures(F.Counted);
  if (!Open)
    return Open.takeError();
  F.Open = std::move(*Open);
  F.Limit = (*Disk)->getSizeLimit();
  // Covers every generation on disk, while the sums below cover only the open ones, so allocated
  // space can include generations that add nothing to the other figures.
  for (const ondisk::GenerationOnDisk &D : F.OnDisk)
    F.AllocatedBytes += D.AllocatedBytes;
  // Sums over the open generations: an object faulted forward from the
  // upstream generation counts in both, as it takes space in both.
  for (const ondisk::GenerationFigures &G : F.Open) {
    F.UsedBytes += G.UsedBytes;
    F.RecordBytes += G.Content.RecordBytes;
    F.Objects += G.Content.Objects;
    F.ActionEntries += G.ActionEntries;
    F.LogicalBytes += G.Content.LogicalBytes;
  }
  if (A.Kinds) {
    ObjectKinds Kinds(*S.CAS);
    // Visits the digests in the primary generation's graph and classifies each object, which means
    // loading it; this is why --kinds costs more than the plain counts.
    if (Error E = (*Disk)->getGraphDB().forEachStoredObject(
            [&](std::span<const uint8_t> Digest) -> Error {
              std::optional<ObjectRef> Ref = S.CAS->getReference(CASID::create(Digest));
              // A digest the store has no reference for is passed over, so the kinds can add up to
              // less than the object count. A failure to load the object, by contrast, ends the
              // command.
              if (!Ref)
                return Error::success();
              Expected<ObjectProxy> Object = S.CAS->getProxy(*Ref);
              if (!Object)
                return Object.takeError();
              // The first object of a kind creates its counter at zero, so kinds that do not occur
              // are not listed.
              ++F.Kinds[Kinds.kindOf(*Object)];
              return Error::success();
            }))
      return E;
  }
  if (A.Json)
    printJson(S, F, A.Kinds);
  else
    printText(S, F, A.Kinds);
  return ExitOK;
}

} // namespace vorn::cas::tool
