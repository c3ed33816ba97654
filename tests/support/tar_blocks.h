// Tar-block helpers for the tests: fields read out of an archive's bytes,
// blocks that a test has changed given a fresh checksum, and entries as this
// archiver writes them.
#ifndef ZELTAR_TESTS_SUPPORT_TAR_BLOCKS_H_
#define ZELTAR_TESTS_SUPPORT_TAR_BLOCKS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tar/header.h"
#include "tar/tar_block.h"

namespace zeltar::testing {

// The block's bytes as a string.
std::string Bytes(const TarHeader& block);

// The bytes of `field` in the header at `offset` of `archive`.
std::string FieldAt(std::string_view archive, std::size_t offset, BlockField field);

// Copies `text` into `field` of `block`, cut to the field's width.
void PutField(TarHeader& block, BlockField field, std::string_view text);

// The name field of the header at `offset` of `archive`, up to its first NUL.
std::string NameAt(std::string_view archive, std::size_t offset);

// The ustar checksum: the sum of the block's bytes as unsigned values, with
// the chksum field counted as eight blanks.
unsigned UstarChecksum(const TarHeader& block);

// `block` with its chksum field rewritten for the bytes it holds now: six
// octal digits, a NUL and a blank, as GNU tar writes it.
TarHeader Rechecksum(TarHeader block);

// `count` zero bytes.
std::string Zeros(std::size_t count);

// `data` with zeros up to the next whole block.
std::string Padded(std::string data);

// Deterministic file data of `count` bytes, none of them zero.
std::string Data(std::size_t count, char seed = 'a');

// A header as BuildTarHeader writes it for a file of `data`'s size, with
// `typeflag` (and a fresh checksum when that is not '0'), then the data padded.
std::string Member(std::string_view name, char typeflag, std::string_view data);

// The size field of the header at `offset`, octal digits only.
std::int64_t SizeAt(std::string_view archive, std::size_t offset);

// The header at `offset` of `archive` with a new size field and checksum.
std::string Resized(std::string_view archive, std::size_t offset, std::int64_t size);

// The typeflag of the header at `offset`.
char TypeflagAt(std::string_view archive, std::size_t offset);

}  // namespace zeltar::testing

#endif  // ZELTAR_TESTS_SUPPORT_TAR_BLOCKS_H_
