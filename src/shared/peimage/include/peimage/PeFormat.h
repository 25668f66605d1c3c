// Header layouts of the PE/COFF executable format as they lie in a file: packed,
// little-endian, with the format's published field names. Portable: no system header
// is needed, so the image model builds and is tested on every platform.
#pragma once

#include <cstdint>

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the header structs mirror file bytes and need a little-endian host"
#endif

namespace pe {

// Gives the byte-exact structs a reader walks through in turn: the DOS header at offset 0, the NT
// headers at its e_lfanew, then the section table right behind the optional header. The PE32 and
// PE32+ forms agree up to and including the optional header's Magic, so that field has to be read
// before either NtHeaders struct is chosen. Packing rules out padding, and the size assertions
// stop the build if an edit moves a field.
constexpr std::uint16_t kDosMagic = 0x5A4D;         // "MZ"
constexpr std::uint32_t kNtSignature = 0x00004550;  // "PE\0\0"
constexpr std::uint16_t kOptionalMagicPe32 = 0x10B;
constexpr std::uint16_t kOptionalMagicPe32Plus = 0x20B;
constexpr unsigned kNumberOfDirectories = 16;

// Data directory indexes the writer touches.
constexpr unsigned kDirectoryResource = 2;
// Unlike the other directories, this one's VirtualAddress is a file offset, not an address in the
// mapped image.
constexpr unsigned kDirectorySecurity = 4;
constexpr unsigned kDirectoryLoadConfig = 10;
constexpr unsigned kDirectoryBoundImport = 11;
constexpr unsigned kDirectoryIat = 12;

#pragma pack(push, 1)

struct DosHeader {
  std::uint16_t e_magic;
  std::uint16_t e_cblp;
  std::uint16_t e_cp;
  std::uint16_t e_crlc;
  std::uint16_t e_cparhdr;
  std::uint16_t e_minalloc;
  std::uint16_t e_maxalloc;
  std::uint16_t e_ss;
  std::uint16_t e_sp;
  std::uint16_t e_csum;
  std::uint16_t e_ip;
  std::uint16_t e_cs;
  std::uint16_t e_lfarlc;
  std::uint16_t e_ovno;
  std::uint16_t e_res[4];
  std::uint16_t e_oemid;
  std::uint16_t e_oeminfo;
  std::uint16_t e_res2[10];
  // Signed, so a reader must rule out negative values before using it as an offset. The DOS stub
  // fills the gap behind this header: with e_lfanew = 128 it is 128 - 64 = 64 bytes long.
  std::int32_t e_lfanew;
};

struct FileHeader {
  std::uint16_t Machine;
  std::uint16_t NumberOfSections;
  std::uint32_t TimeDateStamp;
  std::uint32_t PointerToSymbolTable;
  std::uint32_t NumberOfSymbols;
  // Locates the section table, at e_lfanew + 4 + 20 + this size: with e_lfanew = 128 that is 376
  // for PE32 (224) and 392 for PE32+ (240).
  std::uint16_t SizeOfOptionalHeader;
  std::uint16_t Characteristics;
};

struct DataDirectory {
  std::uint32_t VirtualAddress;
  std::uint32_t Size;
};

struct OptionalHeader32 {
  std::uint16_t Magic;
  std::uint8_t MajorLinkerVersion;
  std::uint8_t MinorLinkerVersion;
  std::uint32_t SizeOfCode;
  std::uint32_t SizeOfInitializedData;
  std::uint32_t SizeOfUninitializedData;
  std::uint32_t AddressOfEntryPoint;
  std::uint32_t BaseOfCode;
  std::uint32_t BaseOfData;
  std::uint32_t ImageBase;
  std::uint32_t SectionAlignment;
  std::uint32_t FileAlignment;
  std::uint16_t MajorOperatingSystemVersion;
  std::uint16_t MinorOperatingSystemVersion;
  std::uint16_t MajorImageVersion;
  std::uint16_t MinorImageVersion;
  std::uint16_t MajorSubsystemVersion;
  std::uint16_t MinorSubsystemVersion;
  std::uint32_t Win32VersionValue;
  std::uint32_t SizeOfImage;
  std::uint32_t SizeOfHeaders;
  // At offset 64 of the optional header in both forms, so with e_lfanew = 128 it lies at 128 + 24
  // + 64 = 216 in the file.
  std::uint32_t CheckSum;
  std::uint16_t Subsystem;
  std::uint16_t DllCharacteristics;
  std::uint32_t SizeOfStackReserve;
  std::uint32_t SizeOfStackCommit;
  std::uint32_t SizeOfHeapReserve;
  std::uint32_t SizeOfHeapCommit;
  std::uint32_t LoaderFlags;
  std::uint32_t NumberOfRvaAndSizes;
  // The type is qualified because the member has the same name and would otherwise hide it inside
  // the struct.
  pe::DataDirectory DataDirectory[kNumberOfDirectories];
};

struct OptionalHeader64 {
  std::uint16_t Magic;
  std::uint8_t MajorLinkerVersion;
  std::uint8_t MinorLinkerVersion;
  std::uint32_t SizeOfCode;
  std::uint32_t SizeOfInitializedData;
  std::uint32_t SizeOfUninitializedData;
  std::uint32_t AddressOfEntryPoint;
  std::uint32_t BaseOfCode;
  // Takes the eight bytes that BaseOfData and ImageBase share in PE32, so SectionAlignment is at
  // offset 32 in both forms; they part again at SizeOfStackReserve, offset 72.
  std::uint64_t ImageBase;
  std::uint32_t SectionAlignment;
  std::uint32_t FileAlignment;
  std::uint16_t MajorOperatingSystemVersion;
  std::uint16_t MinorOperatingSystemVersion;
  std::uint16_t MajorImageVersion;
  std::uint16_t MinorImageVersion;
  std::uint16_t MajorSubsystemVersion;
  std::uint16_t MinorSubsystemVersion;
  std::uint32_t Win32VersionValue;
  std::uint32_t SizeOfImage;
  std::uint32_t SizeOfHeaders;
  std::uint32_t CheckSum;
  std::uint16_t Subsystem;
  std::uint16_t DllCharacteristics;
  std::uint64_t SizeOfStackReserve;
  std::uint64_t SizeOfStackCommit;
  std::uint64_t SizeOfHeapReserve;
  std::uint64_t SizeOfHeapCommit;
  std::uint32_t LoaderFlags;
  std::uint32_t NumberOfRvaAndSizes;
  pe::DataDirectory DataDirectory[kNumberOfDirectories];
};

struct NtHeaders32 {
  std::uint32_t Signature;
  pe::FileHeader FileHeader;
  OptionalHeader32 OptionalHeader;
};

struct NtHeaders64 {
  std::uint32_t Signature;
  pe::FileHeader FileHeader;
  OptionalHeader64 OptionalHeader;
};

#pragma pack(pop)

static_assert(sizeof(DosHeader) == 64, "DOS header layout");
static_assert(sizeof(FileHeader) == 20, "file header layout");
static_assert(sizeof(OptionalHeader32) == 224, "PE32 optional header layout");
static_assert(sizeof(OptionalHeader64) == 240, "PE32+ optional header layout");
static_assert(sizeof(NtHeaders32) == 248, "PE32 NT headers layout");
static_assert(sizeof(NtHeaders64) == 264, "PE32+ NT headers layout");

#pragma pack(push, 1)
// One entry of the section table.
struct SectionHeader {
  // A name of exactly 8 characters has no terminating NUL, so reads and comparisons must stop at 8
  // bytes.
  std::uint8_t Name[8];
  std::uint32_t VirtualSize;
  std::uint32_t VirtualAddress;
  std::uint32_t SizeOfRawData;
  std::uint32_t PointerToRawData;
  std::uint32_t PointerToRelocations;
  std::uint32_t PointerToLinenumbers;
  std::uint16_t NumberOfRelocations;
  std::uint16_t NumberOfLinenumbers;
  std::uint32_t Characteristics;
};
#pragma pack(pop)
// Also the stride of the section table: 20 entries take 800 bytes.
static_assert(sizeof(SectionHeader) == 40, "section header layout");

}  // namespace pe
