/*
 * Decompresses one whole in-memory brotli stream by driving the streaming decoder one 4096-byte
 * output buffer at a time. It returns nothing for truncated, corrupt or over-long input.
 */
#include <brotli/decode.h>

#include <algorithm>
#include <memory>

#include "shell/assets.hpp"

namespace shell {

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stored) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;

  std::vector<std::uint8_t> out;
  out.reserve(stored.size());
  constexpr std::size_t kChunk = 4096;
  std::uint8_t buffer[kChunk];
  const std::uint8_t* next_in = stored.data();
  std::size_t avail_in = stored.size();
  for (;;) {
    std::uint8_t* next_out = buffer;
    std::size_t avail_out = kChunk;
    // Feed at most one chunk at a time, as the reads of a stream would.
    std::size_t feed = std::min(avail_in, kChunk);
    std::size_t fed = feed;
    BrotliDecoderResult r = BrotliDecoderDecompressStream(state.get(), &fed, &next_in, &avail_out, &next_out, nullptr);
    // The decoder leaves in fed what it did not take, so feed minus fed is what it consumed;
    // next_in has already moved past those bytes.
    avail_in -= feed - fed;
    out.insert(out.end(), buffer, next_out);
    switch (r) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (avail_in != 0) return std::nullopt;  // bytes after the stream's end
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        if (avail_in == 0) return std::nullopt;  // truncated
        break;
      // The output buffer filled up; its bytes are already saved, so loop again to drain more.
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT: break;
      default: return std::nullopt;
    }
  }
}

}  // namespace shell
