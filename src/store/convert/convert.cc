/*
 * Chains readers that gunzip, convert and gzip a stream as the two formats require. ConvertStream
 * builds the chain over an input it only borrows; Convert and ConvertMany then use MultiCloser to
 * bundle the result with the stages and sources it reads from. Sources are moved only after the
 * conversion has been set up, so on an error they still belong to the caller.
 */
#include "store/convert/convert.h"

#include "foundation/text/format.h"

namespace qel::convert {
namespace {

// An unknown target type gives an empty stream with no gzip wrapper, even when compression was
// requested.
ReadCloserPtr EmptyData(Format to) {
  const Formatter* f = GetFormatter(to.Type);
  ReadCloserPtr empty = StringReader(f ? std::string(f->EmptyData()) : std::string());
  if (f != nullptr && to.Compressed) return CompressReader(std::move(empty));
  return empty;
}

// The conversion of `input`, which the caller keeps alive and closes;
// `decompressor` receives the gzip stage when there is one.
Expected<ReadCloserPtr> ConvertStream(ReadCloser& input, Format from, Format to,
                                      ReadCloserPtr& decompressor) {
  ReadCloser* source = &input;
  if (from.Compressed) {
    auto gz = NewGzipReader(input);
    if (!gz) return Unexpected(text::Errorf("failed to decompress source: %w", gz.error()));
    decompressor = std::move(*gz);
    // From here the converter reads through the gzip stage, which itself reads from `input`, so
    // both must outlive the result.
    source = decompressor.get();
  }
  const Formatter* f = GetFormatter(from.Type);
  if (f == nullptr) return Unexpected(text::Errorf("unknown source format: %v", String(from.Type)));
  // Formats that differ only in compression come through here too, so a formatter must offer a
  // conversion to its own type for them to work.
  Converter converter = f->ConvertTo(to.Type);
  if (!converter) {
    return Unexpected(text::Errorf("unsupported format conversion: %v -> %v", String(from.Type),
                                   String(to.Type)));
  }
  auto converted = converter(*source);
  if (!converted) return Unexpected(text::Errorf("format conversion failed: %w", converted.error()));
  ReadCloserPtr result = std::move(*converted);
  if (to.Compressed) result = CompressReader(std::move(result));
  return result;
}

}  // namespace

Expected<ReadCloserPtr> Convert(ReadCloserPtr& source, Format from, Format to) {
  // A null source counts as no data, not as an error; ConvertMany relies on this for an empty
  // list.
  if (!source) return EmptyData(to);
  if (from == to) return std::move(source);
  ReadCloserPtr decompressor;
  auto result = ConvertStream(*source, from, to, decompressor);
  if (!result) return result;
  std::vector<ReadCloserPtr> others;
  if (decompressor) others.push_back(std::move(decompressor));
  others.push_back(std::move(source));
  return MultiCloser(std::move(*result), std::move(others));
}

Expected<ReadCloserPtr> ConvertMany(std::vector<ReadCloserPtr>& sources, Format from, Format to) {
  if (sources.empty()) {
    ReadCloserPtr none;
    return Convert(none, from, to);
  }
  if (sources.size() == 1) {
    auto result = Convert(sources[0], from, to);
    // Convert has left a null pointer in the slot; clearing gives the caller an empty vector, as
    // the path for several sources does.
    if (result) sources.clear();
    return result;
  }
  std::vector<ReadCloser*> parts;
  // Only plain pointers go into the joined view; `sources` keeps ownership until the last step.
  for (auto& s : sources) parts.push_back(s.get());
  ReadCloserPtr joined = Concat(std::move(parts));
  ReadCloserPtr result;
  if (from == to) {
    result = std::move(joined);
  } else {
    ReadCloserPtr decompressor;
    auto converted = ConvertStream(*joined, from, to, decompressor);
    if (!converted) return converted;
    // Destroyed in reverse: the converted stream, then the gzip stage, then
    // the joined view; the sources outlive all three.
    std::vector<ReadCloserPtr> inner;
    inner.push_back(std::move(joined));
    if (decompressor) inner.push_back(std::move(decompressor));
    result = MultiCloser(std::move(*converted), std::move(inner));
  }
  auto owned = std::move(sources);
  sources.clear();
  return MultiCloser(std::move(result), std::move(owned));
}

}  // namespace qel::convert
