// The cost of the service's audio rendering: CPU time and WAV size per
// rendering, as GET /audio/{name} makes one: with audioHardening (5 to 7
// random digits after the prompt, among babble), or with --plain six
// digits in one voice; --babble-db sets the babble's level below the voice;
// --lang speaks it in another language, as GET /audio?lang= asks.
//   tessaly-bench-audio RUNS [OUT_DIR] [--plain] [--babble-db DB] [--lang TAG]
// prints "cpu_ms_p50=… cpu_ms_p99=… wall_ms_p50=… wav_bytes_p50=… audio_s_p50=…";
// with OUT_DIR it also writes each rendering there as NNNN_DIGITS.wav, the
// labelled recordings a speech bot learns the voice's mishearings from.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "adapters/speech.h"
#include "adapters/wav.h"
#include "captcha/audio.h"
#include "captcha/spoken_mix.h"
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
  long runs = argc >= 2 ? bench::countArg(argv[1]) : 0;
  std::string outDir;
  bool plain = false;
  double babbleDb = kBabbleBelowDb;
  std::string lang = "en";
  for (int a = 2; a < argc && runs > 0; ++a) {
    const std::string arg = argv[a];
    if (arg == "--plain") {
      plain = true;
    } else if (arg == "--babble-db" && a + 1 < argc) {
      babbleDb = std::atof(argv[++a]);
    } else if (arg == "--lang" && a + 1 < argc) {
      lang = argv[++a];
    } else if (outDir.empty() && arg[0] != '-') {
      outDir = arg;
    } else {
      runs = 0;
    }
  }
  if (runs <= 0) {
    std::fprintf(stderr,
                 "usage: tessaly-bench-audio RUNS [OUT_DIR] [--plain] [--babble-db DB] "
                 "[--lang TAG]\n");
    return 2;
  }
  std::unique_ptr<SpeechSynthesizer> speech;
  if (Error err = SpeechSynthesizer::open(speech)) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    return 1;
  }
  const SpokenLanguage& language = spokenLanguage(lang);
  std::mt19937_64 rng(std::random_device{}());
  std::vector<double> cpu, wall, bytes, seconds;
  for (long i = 0; i < runs; ++i) {
    std::string digits;
    const int count = plain
                          ? kAudioDigits
                          : kFewestHardDigits +
                                static_cast<int>(rng() % (kMostHardDigits - kFewestHardDigits + 1));
    for (int d = 0; d < count; ++d) digits += static_cast<char>('0' + rng() % 10);
    auto start = bench::Clock::now();
    double cpuStart = threadCpuMillis();
    std::vector<std::int16_t> samples;
    Error err = plain ? renderDigits(*speech, digits, rng(), samples, language)
                      : renderAmongBabble(*speech, digits, rng(), samples, babbleDb, language);
    if (err) {
      std::fprintf(stderr, "%s\n", err.text().c_str());
      return 1;
    }
    std::string wav = wavFile(samples, speech->sampleRate());
    cpu.push_back(threadCpuMillis() - cpuStart);
    wall.push_back(bench::millisSince(start));
    bytes.push_back(static_cast<double>(wav.size()));
    seconds.push_back(static_cast<double>(samples.size()) / speech->sampleRate());
    if (!outDir.empty()) {
      char index[24];
      std::snprintf(index, sizeof index, "%04ld", i);
      std::ofstream(outDir + "/" + index + "_" + digits + ".wav", std::ios::binary) << wav;
    }
  }
  std::printf(
      "cpu_ms_p50=%.2f cpu_ms_p99=%.2f wall_ms_p50=%.2f wav_bytes_p50=%.0f audio_s_p50=%.2f\n",
      bench::median(cpu), bench::quantile(cpu, 0.99), bench::median(wall), bench::median(bytes),
      bench::median(seconds));
  return 0;
}
