// A target triple: "arch-vendor-os[-environment]", for example
// "x86_64-apple-macosx13.0.0" or "aarch64-unknown-linux-gnu". Unknown parts
// parse as Unknown*; the text is kept as given.
#pragma once

#include <string>
#include <string_view>

namespace vorn {

// Holds the text of a triple beside the four values parsed from it, and most queries read only
// those values. A default-constructed Triple has empty text and the Unknown value for every part.
class Triple {
public:
  enum ArchType { UnknownArch, x86, x86_64, arm, aarch64, riscv64, ppc64, ppc64le };
  enum VendorType { UnknownVendor, Apple, PC, SUSE };
  enum OSType { UnknownOS, Darwin, MacOSX, IOS, TvOS, WatchOS, Linux, FreeBSD, NetBSD, OpenBSD,
                Win32 };
  enum EnvironmentType { UnknownEnvironment, GNU, GNUEABI, GNUEABIHF, Musl, Android, MSVC,
                         MachO, ELF };

  Triple() = default;
  explicit Triple(std::string_view Str);

  ArchType getArch() const { return Arch; }
  VendorType getVendor() const { return Vendor; }
  OSType getOS() const { return OS; }
  EnvironmentType getEnvironment() const { return Environment; }

  const std::string &str() const { return Data; }
  std::string_view getArchName() const;
  std::string_view getVendorName() const;
  /// The OS part with its version ("macosx13.0.0").
  std::string_view getOSName() const;
  std::string_view getEnvironmentName() const;

  bool empty() const { return Data.empty(); }
  bool isArch64Bit() const;
  bool isArch32Bit() const;
  bool isLittleEndian() const;
  // Covers the whole family, so a "macosx" triple counts although its OS is MacOSX; testing
  // getOS() == Darwin would match that one enumerator alone.
  bool isOSDarwin() const { return OS == Darwin || OS == MacOSX || OS == IOS || OS == TvOS ||
                                   OS == WatchOS; }
  bool isOSLinux() const { return OS == Linux; }
  /// Address size in bytes: 8, 4, or 0 for an unknown architecture.
  unsigned getPointerSize() const;

  static std::string_view getArchTypeName(ArchType A);
  static ArchType getArchTypeForName(std::string_view Name);

  // Data takes no part: two triples whose texts differ are equal when all four parsed values
  // agree, and two different unrecognised vendors both compare as UnknownVendor. Compare str()
  // where the spelling or the OS version matters.
  bool operator==(const Triple &Other) const {
    return Arch == Other.Arch && Vendor == Other.Vendor && OS == Other.OS &&
           Environment == Other.Environment;
  }

private:
  std::string_view component(unsigned Index) const;

  // Empty only says that no text was given; a non-empty text may still leave all four values below
  // unknown.
  std::string Data;
  ArchType Arch = UnknownArch;
  VendorType Vendor = UnknownVendor;
  OSType OS = UnknownOS;
  EnvironmentType Environment = UnknownEnvironment;
};

} // namespace vorn
