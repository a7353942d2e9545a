// The settings table, its readers and what start-up logs of it.
#include "app/settings.h"

#include <charconv>
#include <cstdint>
#include <optional>

#include "base/log.h"
#include "captcha/options.h"
#include "captcha/picture_exposure.h"
#include "captcha/proof_of_work.h"
#include "http/client_address.h"

namespace tessaly {
namespace {

// Where a row's value goes.
template <typename T>
using Field = T& (*)(Settings&);

// `text` with its first "{}" replaced by `value`.
std::string withValue(const std::string& text, std::string_view value) {
  // Works on a copy, so the row's template stays whole for the next reading. A text without "{}"
  // comes back unchanged, and a "{}" inside the inserted value is not replaced in its turn, as the
  // search runs once.
  std::string out = text;
  if (std::size_t at = out.find("{}"); at != std::string::npos) out.replace(at, 2, value);
  return out;
}

// A JSON number can have as many digits as the file holds; past this many characters the line
// shows the start and "...".
constexpr std::size_t kLongestNumberShown = 40;

// What a value is when it cannot be taken as text ("an array", "the
// number 1.5"), or empty when it can: a string, true, false, or a number
// without a fraction or an exponent, which reads as the same text would.
std::string unreadableKind(const RawSetting& value, bool secret) {
  // A refused kind is named in the line readSettings writes; an empty result lets the value go on
  // to its row's own reader, which may still refuse it.
  switch (value.kind) {
    case JsonKind::kArray: return "an array";
    case JsonKind::kObject: return "an object";
    case JsonKind::kNumber:
      // The test is on the spelling, not the size: 10 goes on as the text "10", while 10.0 and 1e1
      // are refused though they are whole. A number such as -5 passes here and is left to the
      // row's range.
      if (value.text.find_first_of(".eE") == std::string::npos) return "";
      // The digits of a secret must not reach the log, so this wording comes before the one that
      // quotes the number.
      if (secret) return "a number with a fraction or an exponent";
      return "the number " + (value.text.size() > kLongestNumberShown
                                  ? value.text.substr(0, kLongestNumberShown) + "..."
                                  : value.text);
    // An absent value falls here too: with no text it passes for readable, and readSettings then
    // leaves the default in place.
    default: return "";
  }
}

// Decimal digits only (no sign, no blank) within [min, max].
std::optional<std::uint64_t> wholeNumber(std::string_view text, std::uint64_t min,
                                         std::uint64_t max) {
  // The emptiness test has to come first, since front() of an empty view is undefined.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars stops at the first character that is no digit, so "12a" gives 12 with `end` short
  // of the text's end and is refused here. A number too large for 64 bits sets `ec` and leaves n
  // at 0. Leading zeros are accepted: "007" is 7.
  if (ec != std::errc() || end != text.data() + text.size() || n < min || n > max) {
    return std::nullopt;
  }
  return n;
}

// The most categories "questions" may name: each holds pools of its own
// under balanced draws.
constexpr std::size_t kMostQuestions = 64;

// "a,b, c": category names, blanks around each trimmed, each a folder
// name the image folder could hold (not empty, no "/", not starting with
// "."), none twice; nothing for any other text.
std::optional<std::vector<std::string>> questionList(std::string_view text) {
  // Takes one name a round from the front of `text`. For "a, b" the first round takes "a" and
  // leaves " b"; the second finds no comma, trims to "b" and returns both. One bad name refuses
  // the whole list, so a caller never gets part of it.
  std::vector<std::string> names;
  while (true) {
    const std::size_t comma = text.find(',');
    // With no comma left, `comma` is npos and substr takes all that remains.
    std::string_view name = text.substr(0, comma);
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    // The empty test also catches "a,,b" and a comma at the end, and it guards the front() after
    // it.
    if (name.empty() || name.front() == '.' || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos) {
      return std::nullopt;
    }
    // The comparison is exact, so names that differ in case count as two.
    for (const std::string& seen : names) {
      if (seen == name) return std::nullopt;
    }
    // The name is copied into a string of its own, because `name` is a view into the caller's
    // text.
    names.emplace_back(name);
    // Counted after the name is added: a list of 64 passes and the 65th name refuses it.
    if (names.size() > kMostQuestions) return std::nullopt;
    // The return must come before the prefix is removed: npos + 1 wraps to 0, so the last name
    // would be taken again and refused as a duplicate.
    if (comma == std::string_view::npos) return names;
    text.remove_prefix(comma + 1);
  }
}

// "true" or "false".
SettingRow switchRow(const std::string& key, Field<bool> field) {
  // The fallback here, as in the other rows, is wording for reports. The value that holds when
  // nothing is read is the one a fresh Settings starts with, so a change of default has to be made
  // in both places. `field` is captured by value, since the reader lives on in the table after
  // this function returns.
  return SettingRow{
      .key = key,
      .fallback = "off",
      .read =
          [field](std::string_view text, Settings& s) {
            // The spelling is strict: "True", "1" and "yes" are refused, which leaves the switch
            // as it was.
            if (text != "true" && text != "false") return false;
            field(s) = text == "true";
            return true;
          },
      .unreadableLine = "serverConfig.json: \"" + key +
                        "\" is \"{}\", not \"true\" or \"false\"; " + key + " stays off",
  };
}

// Decimal digits from `min` to `max`, stored times `scale`.
SettingRow wholeNumberRow(const std::string& key, std::uint64_t fallback, std::uint64_t min,
                          std::uint64_t max, Field<std::size_t> field,
                          const std::string& unreadableLine, std::uint64_t scale = 1) {
  // `min` and `max` bound the number as written, before `scale`. The line comes from the caller
  // because what follows from a bad value differs from row to row.
  return SettingRow{
      .key = key,
      .fallback = std::to_string(fallback),
      .read =
          [=](std::string_view text, Settings& s) {
            std::optional<std::uint64_t> n = wholeNumber(text, min, max);
            if (!n) return false;
            // For a row in MiB, "64" is stored as 64 * 1048576 = 67108864 bytes. The largest such
            // row value, 9999999, comes to about 1.05e13, far inside 64 bits, so the product does
            // not wrap there.
            field(s) = static_cast<std::size_t>(*n * scale);
            return true;
          },
      .unreadableLine = unreadableLine,
  };
}

// A number of proof-of-work bits from 1 to `most`.
SettingRow workBitsRow(const std::string& key, const std::string& fallback, int most,
                       Field<int> field, const std::string& consequence) {
  // parseWorkBits settles the form of the number and `most` narrows its range for this row, so
  // rows with different limits share one parser. `consequence` ends the line with what holds
  // instead.
  return SettingRow{
      .key = key,
      .fallback = fallback,
      .read =
          [=](std::string_view text, Settings& s) {
            std::optional<int> bits = parseWorkBits(text);
            if (!bits || *bits > most) return false;
            field(s) = *bits;
            return true;
          },
      .unreadableLine = key + " \"{}\" is not a number of bits from 1 to " + std::to_string(most) +
                        ": " + consequence,
  };
}

// Any text.
SettingRow textRow(const std::string& key, const std::string& fallback, Field<std::string> field,
                   bool secret = false) {
  // This reader accepts whatever it is given, so the row has no unreadableLine; such a setting can
  // still be unreadable by its JSON kind, which readSettings reports in its own words. Whether a
  // port, address or path is usable is not judged here.
  return SettingRow{
      .key = key,
      .fallback = fallback,
      .read =
          [field](std::string_view text, Settings& s) {
            field(s) = std::string(text);
            return true;
          },
      .secret = secret,
  };
}

// A per-client limit beyond this is no limit a client could meet.
constexpr std::uint64_t kMostPerMinute = 1000000;
// A network of more than this many clients' budgets is no network limit.
constexpr std::uint64_t kMostNetworkFactor = 65536;
// The per-minute ceiling kept up for an hour: 60 * 1000000 = 60000000.
constexpr std::uint64_t kMostPerHour = 60 * kMostPerMinute;
// The most times its usual take rate a surge may be measured against.
constexpr std::uint64_t kMostSurgeFactor = 1000;
// The sides pictureMaxSide may give: below 16 pixels a picture is no
// longer recognisable; above 65535 none is scaled (the encoder's limit).
constexpr std::uint64_t kMinPictureMaxSide = 16;
constexpr std::uint64_t kMaxPictureMaxSide = 65535;

// A row's place is the index at which readSettings looks for its raw value, so RawSettings must be
// filled in this same order. It is also the order of the reports and of the log lines.
std::vector<SettingRow> makeRows() {
  constexpr std::uint64_t kMiB = 1 << 20;
  std::vector<SettingRow> rows;
  rows.push_back(
      textRow("adminPort", "none", [](Settings& s) -> std::string& { return s.adminPort; }));
  rows.push_back(
      textRow("adminIP", "127.0.0.1", [](Settings& s) -> std::string& { return s.adminIP; }));
  // The default is held in bytes and divided back to MiB for the texts, so the number shown
  // follows the one in Settings. 0 is within the range.
  rows.push_back(wholeNumberRow(
      "imageCacheMiB", Settings{}.imageCacheBytes / kMiB, 0, 9999999,
      [](Settings& s) -> std::size_t& { return s.imageCacheBytes; },
      "imageCacheMiB \"{}\" is not a whole number of MiB: using " +
          std::to_string(Settings{}.imageCacheBytes / kMiB),
      kMiB));
  rows.push_back(SettingRow{
      .key = "uuidSource",
      .fallback = "uuidgen",
      .read =
          [](std::string_view text, Settings& s) {
            // Other texts are refused first, so the choice below has just two cases and a misspelt
            // "internal" does not turn into uuidgen unreported.
            if (text != "uuidgen" && text != "internal") return false;
            s.uuidSource = text == "internal" ? IdSourceKind::kInternal : IdSourceKind::kUuidgen;
            return true;
          },
      .unreadableLine = "uuidSource \"{}\" is neither \"uuidgen\" nor \"internal\": using uuidgen",
  });
  rows.push_back(
      switchRow("answerOnce", [](Settings& s) -> bool& { return s.captcha.answerOnce; }));
  rows.push_back(SettingRow{
      .key = "captchaLifetime",
      .fallback = "none",
      .read =
          [](std::string_view text, Settings& s) {
            // The result is stored before it is known to be good, and a failed parse empties the
            // field. That does no harm because readSettings hands each reader a copy and drops it
            // on failure.
            s.captcha.lifetime = parseLifetime(text);
            return s.captcha.lifetime.has_value();
          },
      .unreadableLine = "serverConfig.json: \"captchaLifetime\" is \"{}\", not a duration such as "
                        "\"90s\", \"10m\" or \"1h\"; captchas do not expire",
  });
  // The last argument marks the row as secret, which keeps the value out of the lines readSettings
  // writes.
  rows.push_back(textRow(
      "siteSecret", "none", [](Settings& s) -> std::string& { return s.captcha.siteSecret; },
      true));
  rows.push_back(switchRow("siteKeys", [](Settings& s) -> bool& { return s.captcha.siteKeys; }));
  rows.push_back(SettingRow{
      .key = "perturbPictures",
      .fallback = "off",
      .read =
          [](std::string_view text, Settings& s) {
            // One setting drives two flags: "true" sets the first alone, "strong" sets both and
            // "false" clears both. Both are written each time, so strong is not left on without
            // the first.
            if (text != "true" && text != "false" && text != "strong") return false;
            s.captcha.perturbPictures = text != "false";
            s.captcha.strongPerturbation = text == "strong";
            return true;
          },
      .unreadableLine = "serverConfig.json: \"perturbPictures\" is \"{}\", not \"true\", "
                        "\"strong\" or \"false\"; perturbPictures stays off",
  });
  rows.push_back(SettingRow{
      .key = "questions",
      .fallback = "leopard",
      .read =
          [](std::string_view text, Settings& s) {
            std::optional<std::vector<std::string>> names = questionList(text);
            // The list replaces the default question and does not add to it: with "a,b"
            // configured, "leopard" is asked about only if it is named too.
            if (names) s.captcha.questions = std::move(*names);
            return names.has_value();
          },
      .unreadableLine = "serverConfig.json: \"questions\" is \"{}\", not a comma list of "
                        "distinct category names (no \"/\", no leading \".\", at most " +
                        std::to_string(kMostQuestions) + "); captchas ask about \"leopard\"",
  });
  rows.push_back(
      switchRow("balancedDraw", [](Settings& s) -> bool& { return s.captcha.balancedDraw; }));
  rows.push_back(SettingRow{
      .key = "picturesPerCaptcha",
      .fallback = std::to_string(CaptchaOptions{}.picturesPerCaptcha),
      .read =
          [](std::string_view text, Settings& s) {
            // The bounds are the constants the line below quotes, so the check and its message
            // change together.
            std::optional<std::uint64_t> n =
                wholeNumber(text, kFewestPicturesPerCaptcha, kMostPicturesPerCaptcha);
            if (n) s.captcha.picturesPerCaptcha = static_cast<int>(*n);
            return n.has_value();
          },
      .unreadableLine = "picturesPerCaptcha \"{}\" is not a whole number from " +
                        std::to_string(kFewestPicturesPerCaptcha) + " to " +
                        std::to_string(kMostPicturesPerCaptcha) + ": using " +
                        std::to_string(CaptchaOptions{}.picturesPerCaptcha),
  });
  rows.push_back(SettingRow{
      .key = "pictureExposure",
      .fallback = "none",
      .read =
          [](std::string_view text, Settings& s) {
            // "N" a UTC day, or "N/DURATION" a window of that length.
            const std::size_t slash = text.find('/');
            // Without a slash the position is npos and substr gives the whole text, so "3" and
            // "3/1h" both take their cap of 3 from here.
            std::optional<std::uint64_t> cap =
                wholeNumber(text.substr(0, slash), 1, PictureExposure::kMostShowings);
            if (!cap) return false;
            // Starts from the defaults of ExposureOptions, so a plain "3" keeps the default window
            // and "3/1h" replaces it with 3600 seconds.
            ExposureOptions exposure{.cap = static_cast<int>(*cap)};
            if (slash != std::string_view::npos) {
              std::optional<std::int64_t> window = parseLifetime(text.substr(slash + 1));
              // The window is in seconds, so "59s" is refused and "1m" is the shortest taken. A
              // bad window refuses the cap as well, since nothing is stored until both are read.
              if (!window || *window < 60) return false;
              exposure.windowSeconds = *window;
            }
            s.captcha.exposure = exposure;
            return true;
          },
      .unreadableLine = "serverConfig.json: \"pictureExposure\" is \"{}\", not a whole number "
                        "from 1 to 65535 with an optional window such as \"/1h\" (at least "
                        "\"1m\"); pictures show without bound",
  });
  rows.push_back(SettingRow{
      .key = "minAnswerTime",
      .fallback = "none",
      .read =
          [](std::string_view text, Settings& s) {
            std::optional<std::int64_t> seconds = parseLifetime(text);
            // The null test comes before the value is used. The upper bound keeps a slip such as
            // "1h" from turning away people who answer at an ordinary pace.
            if (!seconds || *seconds > kLongestMinAnswerTime) return false;
            s.captcha.minAnswerTime = seconds;
            return true;
          },
      .unreadableLine = "serverConfig.json: \"minAnswerTime\" is \"{}\", not a duration from "
                        "\"1s\" to \"10m\"; answers are taken however soon they come",
  });
  rows.push_back(SettingRow{
      .key = "datasetReload",
      .fallback = "none",
      .read =
          [](std::string_view text, Settings& s) {
            // Stored before it is checked, as for captchaLifetime, and relying on the same
            // discarded copy.
            s.datasetReload = parseLifetime(text);
            return s.datasetReload.has_value();
          },
      .unreadableLine = "serverConfig.json: \"datasetReload\" is \"{}\", not a duration such as "
                        "\"5m\"; the image folder is read at start-up only",
  });
  // Zero bits is the state in which no work is asked for; the configuration check skips the work
  // key then.
  rows.push_back(workBitsRow(
      "proofOfWork", "off", kMaxWorkBits, [](Settings& s) -> int& { return s.captcha.work.bits; },
      "no work is asked for"));
  rows.push_back(SettingRow{
      .key = "proofOfWorkKey",
      .fallback = "the one kept in the store",
      .read =
          [](std::string_view text, Settings& s) {
            // The length is counted in bytes. The row is secret, so the "{}" of its line becomes
            // "(set)" and not the rejected key.
            if (text.size() < kMinWorkKeyBytes) return false;
            s.captcha.work.key = std::string(text);
            return true;
          },
      .unreadableLine = "proofOfWorkKey {} is shorter than " + std::to_string(kMinWorkKeyBytes) +
                        " characters: the key kept in the store is used",
      .secret = true,
  });
  rows.push_back(workBitsRow(
      "proofOfWorkRaise", "none", kMaxWorkRaise,
      [](Settings& s) -> int& { return s.captcha.work.raiseBits; }, "the bits are never raised"));
  rows.push_back(SettingRow{
      .key = "proofOfWorkVolume",
      .fallback = "none",
      .read =
          [](std::string_view text, Settings& s) {
            // Both halves are required here, unlike the optional window of pictureExposure.
            // "60/600" gives 60 for an address and 600 for a network; in "1/2/3" the second half
            // is "2/3", which wholeNumber refuses.
            const std::size_t slash = text.find('/');
            if (slash == std::string_view::npos) return false;
            std::optional<std::uint64_t> address =
                wholeNumber(text.substr(0, slash), 1, kMostPerHour);
            std::optional<std::uint64_t> network =
                wholeNumber(text.substr(slash + 1), 1, kMostPerHour);
            // Both are checked before either is stored, so the two limits change together or not
            // at all.
            if (!address || !network) return false;
            s.captcha.work.volumePerAddress = static_cast<std::size_t>(*address);
            s.captcha.work.volumePerNetwork = static_cast<std::size_t>(*network);
            return true;
          },
      .unreadableLine = "proofOfWorkVolume \"{}\" is not two whole numbers from 1 to " +
                        std::to_string(kMostPerHour) +
                        " such as \"60/600\": the bits never rise with volume",
  });
  rows.push_back(workBitsRow(
      "proofOfWorkVolumeCap", std::to_string(ProofOfWorkOptions{}.volumeCap), kMaxVolumeBits,
      [](Settings& s) -> int& { return s.captcha.work.volumeCap; },
      "using " + std::to_string(ProofOfWorkOptions{}.volumeCap)));
  rows.push_back(workBitsRow(
      "proofOfWorkVolumeStep", std::to_string(ProofOfWorkOptions{}.volumeStep), kMaxVolumeStep,
      [](Settings& s) -> int& { return s.captcha.work.volumeStep; },
      "using " + std::to_string(ProofOfWorkOptions{}.volumeStep)));
  rows.push_back(SettingRow{
      .key = "proofOfWorkSurge",
      .fallback = "none",
      .read =
          [](std::string_view text, Settings& s) {
            const std::size_t slash = text.find('/');
            if (slash == std::string_view::npos) return false;
            // The factor starts at 2, as a factor of 1 would count the usual rate itself as a
            // surge. "8/600" stores a factor of 8 and a floor of 600.
            std::optional<std::uint64_t> factor =
                wholeNumber(text.substr(0, slash), 2, kMostSurgeFactor);
            std::optional<std::uint64_t> floor =
                wholeNumber(text.substr(slash + 1), 1, kMostPerHour);
            if (!factor || !floor) return false;
            s.captcha.work.surgeFactor = static_cast<std::size_t>(*factor);
            s.captcha.work.surgeFloor = static_cast<std::size_t>(*floor);
            return true;
          },
      .unreadableLine = "proofOfWorkSurge \"{}\" is not a factor from 2 to " +
                        std::to_string(kMostSurgeFactor) + " and a rate an hour from 1 to " +
                        std::to_string(kMostPerHour) +
                        " such as \"8/600\": the bits never rise with the service's rate",
  });
  // "pictureMaxSide" and "perturbedMaxSide": 0, or a side the scaling can give.
  const auto sideRow = [](std::string key, std::string fallback, std::string outcome,
                          int PictureOptions::*side) {
    // The pointer to member picks the field, so one reader serves both sides. `fallback` can be
    // moved from because it is not used again, while `key` is copied, being needed once more for
    // the line.
    return SettingRow{
        .key = key,
        .fallback = std::move(fallback),
        .read =
            [side](std::string_view text, Settings& s) {
              std::optional<std::uint64_t> n = wholeNumber(text, 0, kMaxPictureMaxSide);
              // 0 is let through as "none", 1 to 15 are refused and 16 to 65535 are taken;
              // wholeNumber's single range cannot express that gap.
              if (!n || (*n != 0 && *n < kMinPictureMaxSide)) return false;
              s.pictures.*side = static_cast<int>(*n);
              return true;
            },
        .unreadableLine = key + " \"{}\" is not a whole number of pixels from " +
                          std::to_string(kMinPictureMaxSide) + " to " +
                          std::to_string(kMaxPictureMaxSide) + " (0 for none): " + outcome,
    };
  };
  rows.push_back(
      sideRow("pictureMaxSide", "none", "pictures keep their size", &PictureOptions::maxSide));
  // Taken from a default PictureOptions and used for both the fallback and the outcome, so the two
  // texts cannot disagree.
  const std::string perturbedSide = std::to_string(PictureOptions{}.perturbedMaxSide);
  rows.push_back(sideRow("perturbedMaxSide", perturbedSide, "using " + perturbedSide,
                         &PictureOptions::perturbedMaxSide));
  rows.push_back(wholeNumberRow(
      "decodedCacheMiB", Settings{}.pictures.decodedCacheBytes / kMiB, 0, 9999999,
      [](Settings& s) -> std::size_t& { return s.pictures.decodedCacheBytes; },
      "decodedCacheMiB \"{}\" is not a whole number of MiB: using " +
          std::to_string(Settings{}.pictures.decodedCacheBytes / kMiB),
      kMiB));
  const std::size_t perAddress = Settings{}.maxConnectionsPerIP;
  // The upper bound is eighteen nines, which fits in 64 bits. 0 is a real value here, meaning no
  // limit, and not the same as leaving the setting out, which keeps the default.
  rows.push_back(wholeNumberRow(
      "maxConnectionsPerIP", perAddress, 0, 999999999999999999,
      [](Settings& s) -> std::size_t& { return s.maxConnectionsPerIP; },
      "maxConnectionsPerIP \"{}\" is not a whole number (0 for no limit): using " +
          std::to_string(perAddress)));
  rows.push_back(wholeNumberRow(
      "spareConnections", 0, 0, 999999999999999999,
      [](Settings& s) -> std::size_t& { return s.spareConnections; },
      "spareConnections \"{}\" is not a whole number: none are kept spare"));
  rows.push_back(switchRow("widget", [](Settings& s) -> bool& { return s.widget; }));
  rows.push_back(
      switchRow("audioChallenge", [](Settings& s) -> bool& { return s.captcha.audioChallenge; }));
  // switchRow words its texts for a switch that is off by default. This one is on, so the fallback
  // and the line are both replaced and only the key and the reader are kept; without that, a bad
  // value would be reported as turning hardening off.
  SettingRow hardening =
      switchRow("audioHardening", [](Settings& s) -> bool& { return s.captcha.audioHardening; });
  hardening.fallback = "on";
  hardening.unreadableLine =
      "serverConfig.json: \"audioHardening\" is \"{}\", not \"true\" or \"false\"; "
      "audioHardening stays on";
  rows.push_back(std::move(hardening));
  rows.push_back(wholeNumberRow(
      "unreadReplyMiB", Settings{}.unreadReplyBytes / kMiB, 0, 9999999,
      [](Settings& s) -> std::size_t& { return s.unreadReplyBytes; },
      "unreadReplyMiB \"{}\" is not a whole number of MiB: using " +
          std::to_string(Settings{}.unreadReplyBytes / kMiB),
      kMiB));
  rows.push_back(SettingRow{
      .key = "trustedProxies",
      .fallback = "none",
      .read =
          [](std::string_view text, Settings& s) {
            TrustedProxies proxies;
            // parse returns an error, which is true on failure, so this branch is the refusal. The
            // parsed list serves only as the test: what is stored is the text itself.
            if (TrustedProxies::parse(text, proxies)) return false;
            s.trustedProxies = std::string(text);
            return true;
          },
      .unreadableLine = "trustedProxies \"{}\" is not a comma-separated list of addresses and "
                        "CIDR ranges: no proxy is trusted",
  });
  // Three limits that differ only in key and field share one row shape. 0 is refused: no limit is
  // had by leaving the setting out or empty.
  for (const auto& limit : {std::pair{"captchasPerMinute", &Settings::captchasPerMinute},
                            std::pair{"answersPerMinute", &Settings::answersPerMinute},
                            std::pair{"verifiesPerMinute", &Settings::verifiesPerMinute}}) {
    const std::string key = limit.first;
    // Copied into a local so that the reader captures the member pointer itself and nothing of the
    // loop's temporary list, which is gone when the reader runs.
    std::size_t Settings::*field = limit.second;
    rows.push_back(SettingRow{
        .key = key,
        .fallback = "none",
        .read =
            [field](std::string_view text, Settings& s) {
              std::optional<std::uint64_t> n = wholeNumber(text, 1, kMostPerMinute);
              if (n) s.*field = static_cast<std::size_t>(*n);
              return n.has_value();
            },
        .unreadableLine = key + " \"{}\" is not a whole number from 1 to " +
                          std::to_string(kMostPerMinute) + ": no limit",
    });
  }
  rows.push_back(SettingRow{
      .key = "networkLimitFactor",
      .fallback = "none",
      .read =
          [](std::string_view text, Settings& s) {
            // A factor of 1 is allowed, which gives a whole network the budget of a single client.
            std::optional<std::uint64_t> n = wholeNumber(text, 1, kMostNetworkFactor);
            if (n) s.networkLimitFactor = static_cast<std::size_t>(*n);
            return n.has_value();
          },
      .unreadableLine = "networkLimitFactor \"{}\" is not a whole number from 1 to " +
                        std::to_string(kMostNetworkFactor) + ": no network limit",
  });
  // The path is stored as given and nothing is opened here; the configuration check tests whether
  // this file and the PID file can be written.
  rows.push_back(
      textRow("accessLog", "none", [](Settings& s) -> std::string& { return s.accessLog; }));
  rows.push_back(textRow("pidFile", "none", [](Settings& s) -> std::string& { return s.pidFile; }));
  rows.push_back(switchRow("bindServerIP", [](Settings& s) -> bool& { return s.bindServerIP; }));
  // The fallback is a description, not a path that gets used: the field stays empty, and the place
  // is worked out later from the image folder.
  rows.push_back(textRow("catalogueAudit", "the image folder's .tessaly-audit.json when present",
                         [](Settings& s) -> std::string& { return s.catalogueAudit; }));
  return rows;
}

}  // namespace

// Built on the first call and then kept for the life of the process; the language makes that first
// call safe across threads. SettingReport holds pointers to these rows, so the table must not be
// copied per call or changed after it is built.
const std::vector<SettingRow>& settingRows() {
  static const std::vector<SettingRow> rows = makeRows();
  return rows;
}

// Starts from the defaults and applies one row after another, so a bad value costs its own setting
// and no other. Each row yields one report, present in the file or not, which lets the
// configuration check look a member up by its key.
SettingsRead readSettings(const RawSettings& raw) {
  SettingsRead out;
  const std::vector<SettingRow>& rows = settingRows();
  out.reports.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const SettingRow& row = rows[i];
    // `raw` may be shorter than the table, even empty when the file was not read; the rows past
    // its end count as absent.
    const RawSetting value = i < raw.size() ? raw[i] : RawSetting{};
    SettingReport report{.row = &row};
    // The kind is judged before the text, so an array or object never reaches a row's reader. An
    // absent or empty value passes both tests and keeps the report's initial state, with no line.
    if (std::string kind = unreadableKind(value, row.secret); !kind.empty()) {
      report.state = SettingState::kUnreadable;
      report.line = "serverConfig.json: \"" + row.key + "\" is " + kind +
                    ", which is not read as text; the default (" + row.fallback + ") holds";
    } else if (!value.text.empty()) {
      // A failed read may have written part of its value: start again from
      // what the earlier rows made.
      Settings attempt = out.settings;
      // The copy replaces the settings only on success, which is what allows readers to write
      // before they know the value is good.
      if (row.read(value.text, attempt)) {
        out.settings = std::move(attempt);
        report.state = SettingState::kTaken;
      } else {
        report.state = SettingState::kUnreadable;
        // For pictureMaxSide "12" the line reads: pictureMaxSide "12" is not a whole number of
        // pixels from 16 to 65535 (0 for none): pictures keep their size. A secret shows as
        // "(set)", which tells that a value was there without giving it away.
        report.line = withValue(row.unreadableLine, row.secret ? "(set)" : value.text);
      }
    }
    out.reports.push_back(std::move(report));
  }
  return out;
}

void logSettings(const SettingsRead& read) {
  // Only unreadable settings carry a line, so those taken or left at their default are passed over
  // in silence.
  for (const SettingReport& report : read.reports) {
    if (!report.line.empty()) logPrint(report.line);
  }
  // Comes after the complaints and describes the captcha settings as they finally stand, with
  // defaults in place of refused values. An empty line means there is nothing to tell.
  if (std::string line = captchaSettingsLine(read.settings.captcha); !line.empty()) logPrint(line);
}

}  // namespace tessaly
