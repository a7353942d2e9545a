// The cost of the service's audio rendering: CPU time and WAV size per
// rendering of six random digits, as GET /audio/{name} makes one.
//   tessaly-bench-audio RUNS
// prints "cpu_ms_p50=… cpu_ms_p99=… wall_ms_p50=… wav_bytes_p50=… audio_s_p50=…".
#include <time.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "adapters/speech.h"
#include "adapters/wav.h"
#include "captcha/audio.h"
#include "stats.h"

namespace {

// Renders random digit strings one at a time on the main thread and prints order statistics over
// the runs. CPU time comes from the calling thread's own clock, so work done on another thread
// would show in the wall time only. The synthesizer is opened once, before the loop, which keeps
// its start-up cost out of the samples. A failed opening or rendering ends the program with no
// figures printed.
double threadCpuMillis() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tessaly;
  // countArg gives 0 for text such as "12x", so a bad number and a wrong argument count share the
  // usage exit.
  long runs = argc == 2 ? bench::countArg(argv[1]) : 0;
  if (runs <= 0) {
    std::fprintf(stderr, "usage: tessaly-bench-audio RUNS\n");
    return 2;
  }
  std::unique_ptr<SpeechSynthesizer> speech;
  if (Error err = SpeechSynthesizer::open(speech)) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    return 1;
  }
  std::mt19937_64 rng(std::random_device{}());
  std::vector<double> cpu, wall, bytes, seconds;
  for (long i = 0; i < runs; ++i) {
    std::string digits;
    for (int d = 0; d < kAudioDigits; ++d) digits += static_cast<char>('0' + rng() % 10);
    // The wall clock starts first and is read last, so its interval encloses the CPU one.
    auto start = bench::Clock::now();
    double cpuStart = threadCpuMillis();
    std::vector<std::int16_t> samples;
    if (Error err = renderDigits(*speech, digits, rng(), samples)) {
      std::fprintf(stderr, "%s\n", err.text().c_str());
      return 1;
    }
    std::string wav = wavFile(samples, speech->sampleRate());
    cpu.push_back(threadCpuMillis() - cpuStart);
    wall.push_back(bench::millisSince(start));
    bytes.push_back(static_cast<double>(wav.size()));
    // 48000 samples at 16000 a second would be 3.00 seconds.
    seconds.push_back(static_cast<double>(samples.size()) / speech->sampleRate());
  }
  std::printf(
      "cpu_ms_p50=%.2f cpu_ms_p99=%.2f wall_ms_p50=%.2f wav_bytes_p50=%.0f audio_s_p50=%.2f\n",
      bench::median(cpu), bench::quantile(cpu, 0.99), bench::median(wall), bench::median(bytes),
      bench::median(seconds));
  return 0;
}
