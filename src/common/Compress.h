#pragma once

// gzip bodies (web server) and database backups: deflate at the highest level
// with gzip framing, processed in blocks of 1 MiB.

#include <cstddef>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>

namespace qb {

inline constexpr size_t kCompressBlockSize = 1048576;

// Compresses all of source into one gzip member.
std::string CompressStream(std::string_view source);

// Decompresses gzip data (one or more concatenated members). Raises EStreamError
// when the data is damaged, incomplete or not gzip, and when the output would
// exceed max_output bytes, so a small body cannot expand into unbounded memory.
std::string DecompressStream(std::string_view source, size_t max_output);

// Stream forms: the source is rewound when it can seek and read to its end;
// the result is written to dest from its current position. A failed write
// raises EStreamError.
void CompressStream(std::istream& source, std::ostream& dest);
void DecompressStream(std::istream& source, std::ostream& dest, size_t max_output);

}  // namespace qb
