// gzip on streams: a decompressor that reads concatenated gzip members as
// one stream, and a compressor (default level) that compresses as it is read.
#pragma once

#include "foundation/errors/error.h"
#include "store/convert/stream.h"

namespace qel::convert {

// Reads the first member's header at once, so an empty source fails here
// with "EOF", a short one with "unexpected EOF" and a wrong one with
// "gzip: invalid header". Later failures come from Read: "gzip: invalid
// checksum", "gzip: invalid header" (bytes after a member that start no
// other member), "unexpected EOF" (a member cut short), or zlib's message
// prefixed by "flate: ". `source` must outlive the result, which never closes
// it.
Expected<ReadCloserPtr> NewGzipReader(ReadCloser& source);

// The gzip compression of `source` at the default level, produced as it is
// read. Owns `source` but does not close it: Close only ends the stream.
ReadCloserPtr CompressReader(ReadCloserPtr source);

}  // namespace qel::convert
