/*
 * Cuts a dash-separated target string into parts and maps them to architecture, vendor, OS and
 * environment enums. The constructor stores the string, fetches the parts through component() and
 * gives each to its own parser; text that no parser knows becomes an Unknown value, not an error.
 * The name getters cut the stored string again by position, so they return the text as it was
 * written. The width, byte order and pointer size queries depend on the parsed architecture alone.
 */
#include "vorn/support/Triple.h"

#include <utility>

namespace vorn {

namespace {
// substr() clamps the length, so an S shorter than P compares unequal instead of reading past its
// end.
bool startsWith(std::string_view S, std::string_view P) { return S.substr(0, P.size()) == P; }

Triple::VendorType parseVendor(std::string_view V) {
  if (V == "apple")
    return Triple::Apple;
  if (V == "pc")
    return Triple::PC;
  if (V == "suse")
    return Triple::SUSE;
  return Triple::UnknownVendor;
}

/// The OS part may carry a version ("macosx13.0.0"), so prefixes count.
Triple::OSType parseOS(std::string_view O) {
  static const std::pair<std::string_view, Triple::OSType> Table[] = {
      {"darwin", Triple::Darwin}, {"macosx", Triple::MacOSX}, {"macos", Triple::MacOSX},
      {"ios", Triple::IOS},       {"tvos", Triple::TvOS},     {"watchos", Triple::WatchOS},
      {"linux", Triple::Linux},   {"freebsd", Triple::FreeBSD}, {"netbsd", Triple::NetBSD},
      {"openbsd", Triple::OpenBSD}, {"windows", Triple::Win32}, {"win32", Triple::Win32},
  };
  // The first matching prefix decides. An empty part matches no entry and falls through to
  // UnknownOS.
  for (const auto &[Name, Type] : Table)
    if (startsWith(O, Name))
      return Type;
  return Triple::UnknownOS;
}

Triple::EnvironmentType parseEnvironment(std::string_view E) {
  // Longest names first: "gnueabihf" starts with "gnueabi" and "gnu".
  static const std::pair<std::string_view, Triple::EnvironmentType> Table[] = {
      {"gnueabihf", Triple::GNUEABIHF}, {"gnueabi", Triple::GNUEABI}, {"gnu", Triple::GNU},
      {"musl", Triple::Musl},           {"android", Triple::Android}, {"msvc", Triple::MSVC},
      {"macho", Triple::MachO},         {"elf", Triple::ELF},
  };
  for (const auto &[Name, Type] : Table)
    if (startsWith(E, Name))
      return Type;
  return Triple::UnknownEnvironment;
}
} // namespace

Triple::ArchType Triple::getArchTypeForName(std::string_view A) {
  if (A == "x86_64" || A == "amd64" || A == "x86_64h")
    return x86_64;
  if (A == "i386" || A == "i486" || A == "i586" || A == "i686" || A == "x86")
    return x86;
  if (A == "aarch64" || A == "arm64" || A == "arm64e")
    return aarch64;
  // "armv7" matches here by prefix; "arm64" has already returned aarch64 above.
  if (A == "arm" || startsWith(A, "armv"))
    return arm;
  if (A == "riscv64")
    return riscv64;
  if (A == "powerpc64" || A == "ppc64")
    return ppc64;
  if (A == "powerpc64le" || A == "ppc64le")
    return ppc64le;
  return UnknownArch;
}

// Gives one fixed name per architecture, not the parsed spelling: "amd64" comes back as "x86_64",
// "i686" as "i386".
std::string_view Triple::getArchTypeName(ArchType A) {
  switch (A) {
  case x86: return "i386";
  case x86_64: return "x86_64";
  case arm: return "arm";
  case aarch64: return "aarch64";
  case riscv64: return "riscv64";
  case ppc64: return "powerpc64";
  case ppc64le: return "powerpc64le";
  case UnknownArch: break;
  }
  return "unknown";
}

Triple::Triple(std::string_view Str) : Data(Str) {
  // component() reads Data, so Data has to be set before these calls.
  Arch = getArchTypeForName(component(0));
  Vendor = parseVendor(component(1));
  OS = parseOS(component(2));
  Environment = parseEnvironment(component(3));
  // Three-part forms without a vendor ("x86_64-linux-gnu") still name the OS.
  if (Vendor == UnknownVendor && OS == UnknownOS && parseOS(component(1)) != UnknownOS) {
    // For "x86_64-linux-gnu" the vendor slot holds "linux" and the OS slot "gnu", and neither
    // parses there. The OS is then taken from slot 1 and the environment from slot 2.
    OS = parseOS(component(1));
    if (Environment == UnknownEnvironment)
      Environment = parseEnvironment(component(2));
  }
}

// Returns a view into Data, not a copy. Index counts from zero, and each pass drops one part with
// its dash.
std::string_view Triple::component(unsigned Index) const {
  std::string_view Rest = Data;
  for (unsigned I = 0; I < Index; ++I) {
    size_t Dash = Rest.find('-');
    // Too few parts give an empty view, which the parsers turn into Unknown values.
    if (Dash == std::string_view::npos)
      return {};
    Rest.remove_prefix(Dash + 1);
  }
  // The last part (environment) keeps any further dashes.
  if (Index >= 3)
    return Rest;
  return Rest.substr(0, Rest.find('-'));
}

std::string_view Triple::getArchName() const { return component(0); }
std::string_view Triple::getVendorName() const { return component(1); }
std::string_view Triple::getOSName() const { return component(2); }
std::string_view Triple::getEnvironmentName() const { return component(3); }

bool Triple::isArch64Bit() const {
  return Arch == x86_64 || Arch == aarch64 || Arch == riscv64 || Arch == ppc64 ||
         Arch == ppc64le;
}

bool Triple::isArch32Bit() const { return Arch == x86 || Arch == arm; }

// False also covers an unknown architecture, so it does not by itself mean big-endian.
bool Triple::isLittleEndian() const { return Arch != ppc64 && Arch != UnknownArch; }

// The size is in bytes, with 0 for an unknown architecture.
unsigned Triple::getPointerSize() const { return isArch64Bit() ? 8 : isArch32Bit() ? 4 : 0; }

} // namespace vorn
