// SPDX-License-Identifier: MIT
// Fuzz target: the text-mode reader.  The input is split into source reads
// of varying sizes and read back in reads of varying sizes; the result must
// be the input cut at its first Ctrl-Z with every CR LF pair turned into LF,
// whatever the read boundaries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/base/text_stream.h"

namespace {

struct Source {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at;
  std::uint8_t chunk;  // most bytes one source read gives
};

SourceResult ReadSource(void* context, BYTE* buf, std::size_t n, std::size_t* got) {
  auto* s = static_cast<Source*>(context);
  if (s->at == s->size) return SourceResult::End;
  std::size_t take = 1 + (s->chunk + s->at) % 7;
  if (take > n) take = n;
  if (take > s->size - s->at) take = s->size - s->at;
  std::memcpy(buf, s->data + s->at, take);
  s->at += take;
  *got = take;
  return SourceResult::Data;
}

std::string Expected(const std::uint8_t* data, std::size_t size) {
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0x1A) break;
    if (data[i] == '\r' && i + 1 < size && data[i + 1] == '\n') continue;
    out.push_back(static_cast<char>(data[i]));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  Source src{data + 2, size - 2, 0, data[0]};
  const USHORT readSize = static_cast<USHORT>(1 + data[1] % 64);
  StreamState state{};
  const ByteSource source{ReadSource, &src};
  std::string got;
  for (int reads = 0;; ++reads) {
    if (reads > 1000000) std::abort();  // a reader that never reaches the end
    BYTE buf[64];
    USHORT n = 0;
    const StreamResult r = StreamReadFrom(&state, StreamMode::Text, source, buf, readSize, &n);
    if (r == StreamResult::Failed) std::abort();
    if (r == StreamResult::End) {
      if (n != 0) std::abort();
      break;
    }
    if (n == 0 || n > readSize) std::abort();
    got.append(reinterpret_cast<const char*>(buf), n);
  }
  // A CR right before the Ctrl-Z stays: the data end there.
  const std::string expected = Expected(data + 2, size - 2);
  if (got != expected) std::abort();
  return 0;
}
