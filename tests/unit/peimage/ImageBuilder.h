// Builds small synthetic PE files for the image model's tests.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "peimage/PeFormat.h"

namespace testing_pe {

struct SectionShape {
  std::string name;
  std::uint32_t virtualAddress;
  std::uint32_t virtualSize;
  std::uint32_t pointerToRawData;
  std::uint32_t sizeOfRawData;
};

struct ImageShape {
  bool pe32Plus = false;
  std::int32_t lfanew = 0x80;
  std::uint32_t fileAlignment = 0x200;
  std::uint32_t sectionAlignment = 0x1000;
  std::uint32_t sizeOfHeaders = 0x400;
  std::vector<SectionShape> sections;
  std::uint32_t overlay = 0;  // bytes behind the last section's raw data
};

// The byte a built image holds at file offset `offset` inside section data.
inline std::uint8_t PatternByte(std::uint32_t offset) {
  return static_cast<std::uint8_t>((offset * 131u) ^ (offset >> 8) ^ 0x5A);
}

inline std::uint32_t NtHeadersSize(bool plus) {
  return plus ? sizeof(pe::NtHeaders64) : sizeof(pe::NtHeaders32);
}

// Offset of the optional header's data directories within the NT headers.
inline std::uint32_t DirectoriesOffset(bool plus) {
  return plus ? offsetof(pe::NtHeaders64, OptionalHeader.DataDirectory)
              : offsetof(pe::NtHeaders32, OptionalHeader.DataDirectory);
}

template <typename Nt>
void FillNtHeaders(Nt& nt, const ImageShape& shape, std::uint16_t magic, std::uint16_t machine) {
  std::memset(&nt, 0, sizeof(nt));
  nt.Signature = pe::kNtSignature;
  nt.FileHeader.Machine = machine;
  nt.FileHeader.NumberOfSections = static_cast<std::uint16_t>(shape.sections.size());
  nt.FileHeader.TimeDateStamp = 0x5F5E100;
  nt.FileHeader.SizeOfOptionalHeader =
      static_cast<std::uint16_t>(sizeof(nt) - 4 - sizeof(pe::FileHeader));
  nt.FileHeader.Characteristics = 0x0102;
  nt.OptionalHeader.Magic = magic;
  nt.OptionalHeader.AddressOfEntryPoint = 0x1234;
  nt.OptionalHeader.SectionAlignment = shape.sectionAlignment;
  nt.OptionalHeader.FileAlignment = shape.fileAlignment;
  nt.OptionalHeader.SizeOfImage = 0x7777;
  nt.OptionalHeader.SizeOfHeaders = shape.sizeOfHeaders;
  nt.OptionalHeader.CheckSum = 0xC0FFEE;
  nt.OptionalHeader.SizeOfInitializedData = 0x4444;
  nt.OptionalHeader.Subsystem = 2;
  nt.OptionalHeader.NumberOfRvaAndSizes = pe::kNumberOfDirectories;
  for (unsigned i = 0; i < pe::kNumberOfDirectories; ++i) {
    nt.OptionalHeader.DataDirectory[i].VirtualAddress = 0x1000 * (i + 1);
    nt.OptionalHeader.DataDirectory[i].Size = 0x10 + i;
  }
}

inline std::vector<std::uint8_t> BuildImage(const ImageShape& shape) {
  const std::uint32_t ntSize = NtHeadersSize(shape.pe32Plus);
  std::uint64_t end = static_cast<std::uint64_t>(shape.lfanew) + ntSize +
                      sizeof(pe::SectionHeader) * shape.sections.size();
  for (const SectionShape& s : shape.sections) {
    end = std::max<std::uint64_t>(end, std::uint64_t{s.pointerToRawData} + s.sizeOfRawData);
  }
  std::vector<std::uint8_t> file(static_cast<std::size_t>(end) + shape.overlay, 0);
  for (std::size_t i = 64; i < file.size(); ++i)
    file[i] = PatternByte(static_cast<std::uint32_t>(i));

  pe::DosHeader dos;
  std::memset(&dos, 0, sizeof(dos));
  dos.e_magic = pe::kDosMagic;
  dos.e_cblp = 0x90;
  dos.e_lfanew = shape.lfanew;
  std::memcpy(file.data(), &dos, sizeof(dos));

  std::uint8_t* nt = file.data() + shape.lfanew;
  if (shape.pe32Plus) {
    pe::NtHeaders64 h;
    FillNtHeaders(h, shape, pe::kOptionalMagicPe32Plus, 0x8664);
    std::memcpy(nt, &h, sizeof(h));
  } else {
    pe::NtHeaders32 h;
    FillNtHeaders(h, shape, pe::kOptionalMagicPe32, 0x14C);
    std::memcpy(nt, &h, sizeof(h));
  }
  // NT headers that start inside the DOS header overlap its e_lfanew field.
  if (shape.lfanew < 64) std::memcpy(file.data() + 0x3C, &shape.lfanew, sizeof(shape.lfanew));
  for (std::size_t i = 0; i < shape.sections.size(); ++i) {
    const SectionShape& s = shape.sections[i];
    pe::SectionHeader h;
    std::memset(&h, 0, sizeof(h));
    std::memcpy(h.Name, s.name.data(), std::min<std::size_t>(s.name.size(), 8));
    h.VirtualSize = s.virtualSize;
    h.VirtualAddress = s.virtualAddress;
    h.SizeOfRawData = s.sizeOfRawData;
    h.PointerToRawData = s.pointerToRawData;
    h.Characteristics = 0x60000020;
    std::memcpy(nt + ntSize + sizeof(h) * i, &h, sizeof(h));
  }
  return file;
}

// A plain image with `count` sections of 0x200 bytes each behind a 0x800-byte header,
// which leaves room for a full section table.
inline ImageShape SimpleShape(unsigned count, bool plus = false) {
  ImageShape shape;
  shape.pe32Plus = plus;
  shape.sizeOfHeaders = 0x800;
  for (unsigned i = 0; i < count; ++i) {
    shape.sections.push_back(
        {"s" + std::to_string(i), 0x1000 * (i + 1), 0x180, 0x800 + 0x200 * i, 0x200});
  }
  return shape;
}

template <typename T>
void Poke(std::vector<std::uint8_t>& file, std::size_t offset, T value) {
  std::memcpy(file.data() + offset, &value, sizeof(value));
}

template <typename T>
T Peek(const std::uint8_t* data, std::size_t offset) {
  T value;
  std::memcpy(&value, data + offset, sizeof(value));
  return value;
}

}  // namespace testing_pe
