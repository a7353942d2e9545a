// The service's settings beyond the configuration records, typed, as start-up reads them.
#ifndef TESSALY_BASE_SETTINGS_H_
#define TESSALY_BASE_SETTINGS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tessaly {

// Where captcha identifiers and public picture names come from.
enum class IdSourceKind { kUuidgen, kInternal };

// The work asked for with every captcha (captcha/proof_of_work.h).
struct ProofOfWorkOptions {
  // "proofOfWork": the zero bits a nonce's hash must start with; 0: off.
  int bits = 0;
  // "proofOfWorkKey": the HMAC key of the salts, shared by every instance
  // that may see the same captchas; empty: the one kept in the store
  // (captcha/work_key.h).
  std::string key;
  // "proofOfWorkRaise": extra bits for a client whose recent answers are
  // mostly wrong; 0: none.
  int raiseBits = 0;
  // "proofOfWorkVolume": captchas an hour a client address, and its network
  // (IPv4 /24, IPv6 /64), may take before the bits rise by volumeStep for
  // each doubling beyond; 0: the bits never rise with volume.
  std::size_t volumePerAddress = 0;
  std::size_t volumePerNetwork = 0;
  // "proofOfWorkVolumeCap": the most extra bits volume adds.
  int volumeCap = 12;
  // "proofOfWorkVolumeStep": the bits each doubling begun past a threshold
  // adds; 1 is the gentle curve, more makes a bot's volume dear sooner.
  int volumeStep = 1;
  // "proofOfWorkSurge": while the whole service's captchas an hour over the
  // last minutes exceed surgeFactor times its usual rate (the last day's,
  // counted as at least surgeFloor an hour), every captcha asks volumeStep
  // bits more for each doubling beyond; 0: never.
  std::size_t surgeFactor = 0;
  std::size_t surgeFloor = 0;
};

// "pictureExposure": how many captchas a picture may show in per window,
// under balanced draws.
struct ExposureOptions {
  // The most captchas a picture shows in per window; 0: no bound.
  int cap = 0;
  // The window's length in seconds; windows start at whole multiples of it
  // since the epoch, so a day's window is a UTC day.
  std::int64_t windowSeconds = 24 * 3600;
};

// The settings that make a passed captcha mean something. Every one is off
// by default (audioHardening, on, acts only with audioChallenge); the
// service then behaves as it always has.
struct CaptchaOptions {
  // "answerOnce": the first answer, right or wrong, consumes the captcha.
  bool answerOnce = false;
  // "captchaLifetime", in seconds: older captchas are judged false, their
  // pictures are not served and a sweep removes their documents.
  std::optional<std::int64_t> lifetime;
  // "siteSecret": when not empty, right answers are recorded for the
  // route by which a site's back end checks them with this secret.
  std::string siteSecret;
  // "siteKeys": the sites kept in the store (tessaly-sites) may name
  // themselves by their key with each captcha and verify its passes with
  // their own secrets; right answers are recorded as with a site secret.
  bool siteKeys = false;
  // "perturbPictures": every serve of a picture differs a little ("true"),
  // or is mirrored, cropped, turned, rescaled and recoloured ("strong",
  // which sets both).
  bool perturbPictures = false;
  bool strongPerturbation = false;
  // "questions": the categories captchas ask about, one drawn for each
  // captcha among those it can be drawn for; by default "leopard" alone.
  std::vector<std::string> questions{"leopard"};
  // "balancedDraw": each picture is of the question's category with
  // probability 1/2, from two sides of as many pictures each.
  bool balancedDraw = false;
  // "picturesPerCaptcha": how many pictures a captcha shows, 6 to 16.
  int picturesPerCaptcha = 6;
  // "pictureExposure": with balancedDraw, a picture rests once it showed
  // in this many captchas of its window.
  ExposureOptions exposure;
  // "minAnswerTime", in seconds: an answer that comes sooner after its
  // captcha was made is judged false.
  std::optional<std::int64_t> minAnswerTime;
  // "audioChallenge": spoken-digit captchas for visitors who cannot see
  // the pictures, kept in a collection of their own.
  bool audioChallenge = false;
  // "audioHardening": audio captchas speak 5 to 7 digits after a spoken
  // prompt, in varied voices, with babble of other voices under them; off:
  // six digits in one voice with noise. On by default (audio is opt-in).
  bool audioHardening = true;
  // "proofOfWork", "proofOfWorkKey", "proofOfWorkRaise", "proofOfWorkVolume",
  // "proofOfWorkVolumeCap", "proofOfWorkVolumeStep", "proofOfWorkSurge".
  ProofOfWorkOptions work;
  // The time ages are measured at, in seconds since the epoch: the system
  // clock unless a test sets another.
  std::function<std::int64_t()> now = systemSeconds;

  static std::int64_t systemSeconds();
};

// How pictures are served.
struct PictureOptions {
  // "pictureMaxSide": pictures are scaled to fit a square of this many
  // pixels a side; 0: served at their own size.
  int maxSide = 0;
  // "perturbedMaxSide": without maxSide, perturbed serves are scaled to fit
  // a square of this many pixels a side, so that none perturbs and encodes
  // a picture of many megapixels on every serve; 0: at their own size.
  int perturbedMaxSide = 1024;
  // "decodedCacheMiB": the budget of the decoded pictures kept for
  // perturbed serves, in bytes; 0: each perturbed serve decodes.
  std::size_t decodedCacheBytes = std::size_t{64} << 20;
};

// Every setting of serverConfig.json beyond the three fields of
// ServerConfig, with its default. Start-up fills one from the settings
// table (app/settings.h) and hands its parts down; nothing changes it later.
struct Settings {
  // "adminPort": the admin listener's port text; empty: no admin listener.
  std::string adminPort;
  // "adminIP": the admin listener's address.
  std::string adminIP = "127.0.0.1";
  // "imageCacheMiB": the encoded-picture cache's budget in bytes; 0: no cache.
  std::size_t imageCacheBytes = std::size_t{64} << 20;
  // "uuidSource".
  IdSourceKind uuidSource = IdSourceKind::kUuidgen;
  // "maxConnectionsPerIP": connections held at once from one client
  // address; 0: no limit.
  std::size_t maxConnectionsPerIP = 256;
  // "spareConnections": places of the connection limit kept free by
  // closing the connection idle longest; 0: none.
  std::size_t spareConnections = 0;
  // "datasetReload", in seconds: the image folder is read again this often
  // (and on SIGHUP); none: read once at start-up.
  std::optional<std::int64_t> datasetReload;
  // "unreadReplyMiB": reply bytes held at once, in bytes, for all clients
  // that have not taken them; 0: no bound.
  std::size_t unreadReplyBytes = std::size_t{256} << 20;
  // "trustedProxies": the addresses and CIDR ranges, comma-separated, of
  // the proxies whose X-Forwarded-For names a request's client; empty:
  // every connection's peer is its client.
  std::string trustedProxies;
  // "captchasPerMinute", "answersPerMinute", "verifiesPerMinute": requests
  // of GET /captcha, POST /answer and POST /verify a client address (an
  // IPv6 /64) may make a minute, in bursts of up to that many; 0: no limit.
  std::size_t captchasPerMinute = 0;
  std::size_t answersPerMinute = 0;
  std::size_t verifiesPerMinute = 0;
  // "networkLimitFactor": each of those limits holds also per network (an
  // IPv4 /24, an IPv6 /48), whose budget is this many times a client's; 0:
  // no network limit.
  std::size_t networkLimitFactor = 0;
  // "accessLog": the path of the access log file; empty: no access log.
  std::string accessLog;
  // "pidFile": the path the service writes its PID to once it listens and
  // removes at an orderly stop; empty: none.
  std::string pidFile;
  // "bindServerIP": the service's listener binds serverIP only; off: it
  // listens on every interface and serverIP is not used.
  bool bindServerIP = false;
  // "catalogueAudit": the path of the catalogue audit whose estimate the
  // metrics export, "off" for none; empty: the image folder's
  // .tessaly-audit.json when there is one.
  std::string catalogueAudit;
  // "answerOnce", "captchaLifetime", "siteSecret", "perturbPictures" and
  // the other captcha settings.
  CaptchaOptions captcha;
  // "widget": GET /widget.js and /widget.css serve the embeddable widget.
  bool widget = false;
  // "pictureMaxSide", "perturbedMaxSide", "decodedCacheMiB".
  PictureOptions pictures;
};

}  // namespace tessaly

#endif  // TESSALY_BASE_SETTINGS_H_
