// WAV files: 16-bit PCM, one channel.
#ifndef TESSALY_ADAPTERS_WAV_H_
#define TESSALY_ADAPTERS_WAV_H_

#include <cstdint>
#include <string>
#include <vector>

namespace tessaly {

// A RIFF/WAVE file of `samples` at `sampleRate` per second, mono, 16-bit
// little-endian PCM: the 44-byte header, then the samples.
std::string wavFile(const std::vector<std::int16_t>& samples, int sampleRate);

}  // namespace tessaly

#endif  // TESSALY_ADAPTERS_WAV_H_
