// Converting record streams between formats.
//
//   auto out = convert::Convert(source, {FormatType::JSONLines, true},
//                               {FormatType::JSONArray, false});
//
// The result is lazy: nothing is read from the source until the result is
// read, and a failure met while streaming reaches the reader as the error of
// a Read, after the output already produced. Memory: one line (lines to
// array), the decoded object (columnar to lines) or the re-encoded columns
// (lines to columnar, which must see every record before writing).
//
// Any thread; one conversion is read by one thread at a time.
#pragma once

#include <vector>

#include "foundation/errors/error.h"
#include "store/convert/format.h"
#include "store/convert/gzip_stream.h"
#include "store/convert/stream.h"

namespace qel::convert {

// Converts `source` from `from` to `to`. A null source gives the target's
// empty data (gzip-compressed when the target is). Equal formats give the
// source itself. On success the result owns the source and closes it (after
// itself and the decompressor) when closed; on failure `source` is left with
// the caller, unclosed. Fails with "failed to decompress source: %w",
// "unknown source format: %v", "unsupported format conversion: %v -> %v" or
// "format conversion failed: %w".
Expected<ReadCloserPtr> Convert(ReadCloserPtr& source, Format from, Format to);

// Reads the sources one after another as one stream (JSON lines files must
// end with a newline; compressed files read as one multi-member stream) and
// converts that. No source and one source behave as Convert. On success the
// result owns and closes every source in order; on failure they stay with
// the caller.
Expected<ReadCloserPtr> ConvertMany(std::vector<ReadCloserPtr>& sources, Format from, Format to);

}  // namespace qel::convert
