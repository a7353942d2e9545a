// The start-up sequence, in its fixed order.
#include "app/startup.h"

#include <malloc.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "app/config.h"
#include "app/config_check.h"
#include "app/settings.h"
#include "base/cpu_count.h"
#include "base/descriptors.h"
#include "base/error.h"
#include "base/log.h"
#include "base/pid_file.h"
#include "base/random.h"
#include "captcha/audio_recordings.h"
#include "captcha/balance.h"
#include "captcha/catalogue.h"
#include "captcha/catalogue_audit.h"
#include "captcha/catalogue_reload.h"
#include "captcha/decoded_cache.h"
#include "captcha/engine.h"
#include "captcha/expiry_queue.h"
#include "captcha/generate.h"
#include "captcha/internal_ids.h"
#include "captcha/metered_ids.h"
#include "captcha/options.h"
#include "captcha/picture_cache.h"
#include "captcha/pictures.h"
#include "captcha/proof_of_work.h"
#include "captcha/site_directory.h"
#include "captcha/sweep.h"
#include "captcha/work_key.h"
#include "dataset/dataset.h"
#include "http/access_log.h"
#include "http/admin_routes.h"
#include "http/client_limits.h"
#include "http/endpoints.h"
#include "http/proxy_options.h"
#include "http/routes.h"
#include "metrics/metrics.h"
#include "metrics/prometheus_metrics.h"
#include "server/listener.h"
#include "server/server.h"
#include "store/metered_store.h"
#include "store/mongo_store.h"
#include "store/store.h"

namespace tessaly {
namespace {

// "IP:PORT" for the admin listener, an IPv6 address in brackets.
std::string adminAddress(const Settings& s) {
  bool v6 = s.adminIP.find(':') != std::string::npos && s.adminIP.front() != '[';
  return (v6 ? "[" + s.adminIP + "]" : s.adminIP) + ":" + s.adminPort;
}

// The public listener's address: every interface, or with bindServerIP
// serverIP alone. A serverIP that is no IP address stops start-up: falling
// back to every interface would open the service where the operator meant
// it to be closed.
Error serviceAddress(const Settings& s, const ServerConfig& serverConfig, std::string& address) {
  const std::string& ip = serverConfig.ServerIP;
  if (!s.bindServerIP) {
    address = ":" + serverConfig.ServerPort;
  } else if (isIpAddress(ip)) {
    const bool v6 = ip.find(':') != std::string::npos;
    address = (v6 ? "[" + ip + "]" : ip) + ":" + serverConfig.ServerPort;
  } else {
    return Error::Of("bindServerIP: serverIP \"" + ip +
                     "\" is not an IPv4 or IPv6 address; the service does not start");
  }
  return Error();
}

// Opens the admin listener and serves it on a thread of its own for the
// life of the process; a listener that cannot open ends the process.
void startAdmin(const AdminChecks& checks, const std::string& address) {
  // Scrapes and probes are few and short: two workers are plenty.
  auto* admin = new Server(adminHandler(checks), ServerLimits{.workerThreads = 2});
  if (Error err = admin->listen(address)) logFatal(err.text());
  logPrint("admin listener: " + address);
  std::thread([admin] { logPrint("admin listener stopped: " + admin->serve().text()); }).detach();
}

// Requests under way get this long to finish after a stop signal.
constexpr std::chrono::seconds kStopGrace{10};

// SIGTERM and SIGINT stop the server in order; a second one while it waits
// for requests under way stops it at once. The signals are taken on a
// thread of their own, held for the life of the process.
void watchStopSignals(Server& server) {
  auto* context = new boost::asio::io_context();
  auto* signals = new boost::asio::signal_set(*context, SIGTERM, SIGINT);
  signals->async_wait([&server, signals](const boost::system::error_code& ec, int) {
    if (ec) return;
    server.shutdown(kStopGrace);
    signals->async_wait([&server](const boost::system::error_code& again, int) {
      if (!again) server.stop();
    });
  });
  std::thread([context] { context->run(); }).detach();
}

// Reads the image folder again every datasetReload, and whenever asked, on
// a thread held for the life of the process.
// Each reading also reads the catalogue audit again, when there is one:
// an operator audits the folder after changing it.
CatalogueReload* startReload(Catalogue& catalogue, const std::string& folder, const Settings& s,
                             CatalogueAuditWatch* audit) {
  auto* reload = new CatalogueReload(catalogue, folder, std::chrono::seconds(*s.datasetReload),
                                     s.captcha.balancedDraw, s.captcha.picturesPerCaptcha,
                                     s.captcha.exposure, s.captcha.questions);
  if (audit != nullptr) reload->afterEachReading([audit] { audit->read(); });
  reload->start();
  return reload;
}

// SIGHUP runs `onHangup` on the signal thread, each time it arrives; one
// watcher serves every part that takes it up. It is always watched: the
// shipped logrotate rule sends it, and it must never end the process.
void watchHangups(std::function<void()> onHangup) {
  auto* context = new boost::asio::io_context();
  auto* signals = new boost::asio::signal_set(*context, SIGHUP);
  auto* again = new std::function<void()>();
  *again = [signals, again, onHangup = std::move(onHangup)] {
    signals->async_wait([again, &onHangup](const boost::system::error_code& ec, int) {
      if (ec) return;
      onHangup();
      (*again)();
    });
  };
  (*again)();
  std::thread([context] { context->run(); }).detach();
}

// What SIGHUP does: the image folder is read again (with datasetReload),
// and with it the catalogue audit (read on its own without datasetReload),
// the sites (with siteKeys), and the access log and, when logrotate has renamed it, the process log
// are opened again at their paths. Any of them may be absent.
void onHangup(CatalogueReload* reload, CatalogueAuditWatch* audit, AccessLog* accessLog,
              SiteDirectory* sites) {
  bool logReopened = false;
  if (Error err = reopenLogFile(logReopened)) logPrint(err.text());
  if (logReopened) logPrint("process log reopened");
  if (reload != nullptr) {
    reload->requestNow();
  } else if (audit != nullptr) {
    audit->read();
  }
  if (accessLog != nullptr) {
    Error err = accessLog->reopen();
    logPrint(err ? err.text() : "access log reopened");
  }
  if (sites != nullptr) sites->requestNow();
  if (reload == nullptr && audit == nullptr && accessLog == nullptr && sites == nullptr &&
      !logReopened) {
    logPrint("SIGHUP: nothing to reload or reopen");
  }
}

// A read of the whole store, which the sweep's pass over old documents
// makes on a server that cannot serve it from an index, may take minutes
// at a million captchas: far beyond the socket limit that bounds a request.
constexpr MongoTimeouts kSweepTimeouts{.socket = std::chrono::minutes(30)};

// Starts the expiry sweep, held for the life of the process, on a
// connection of its own so that it neither times out on a long read nor
// takes a request's connection; on the service's when that cannot open.
// The sweep's writes are not timed into the metrics: they are no request's;
// the captchas it finds never answered are counted.
void startSweep(const CaptchaEngine& engine, const MongoConfig& mongoConfig, MongoStore& served,
                Metrics& metrics) {
  const SweepTiming timing = ExpirySweep::timingFor(*engine.options.lifetime);
  // A connection for each write a pass makes at once: one that waited for
  // another's would give up, and its captchas be left to the daily pass.
  MongoTimeouts timeouts = kSweepTimeouts;
  timeouts.poolSize = sweepConcurrentWrites(timing);
  std::unique_ptr<MongoStore> own;
  if (Error err = MongoStore::connect(mongoConfig, timeouts, own)) {
    logPrint("expiry sweep: no connection of its own (" + err.text() +
             "); it shares the service's");
  }
  Store* store = own ? static_cast<Store*>(own.release()) : &served;
  // On the requests' connections it writes one collection's share at a time
  // each, leaving them to the requests.
  SweepTiming used = timing;
  if (!own && store == &served) used.writers = 1;
  auto* sweep = new ExpirySweep(engine, used, store, metrics);
  sweep->start();
}

// `work` with the key to make salts with: the configured one, else the one
// kept in the store, which every instance on it and every restart shares.
// Says which, never the key. When the store cannot keep one, this process
// draws its own and says what that costs: the service stays up, as it does
// through any store outage, and the next start tries the store again.
ProofOfWorkOptions workWithKey(const ProofOfWorkOptions& work, Store& store) {
  ProofOfWorkOptions out = work;
  WorkKeySource source = WorkKeySource::kConfigured;
  if (out.key.empty()) {
    if (Error err = sharedWorkKey(store, out.key, source)) {
      logPrint("warning: " + err.text() +
               ": a key drawn for this process alone, so that the right answers to its captchas "
               "pass only here and only until it stops");
      return out;
    }
  }
  logPrint(std::string("proof of work key: ") + workKeySourceText(source));
  return out;
}

}  // namespace

void runService() {
  // SIGHUP's default action ends the process, and logrotate or an operator
  // may send it at any time: it is ignored from the first instruction on,
  // until its watcher takes it up once the parts it reloads exist.
  ::signal(SIGHUP, SIG_IGN);
  // A closed standard output or a vanished client must show as a failed
  // write, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  // Decoded pictures are megabytes each and live for one request. A fixed
  // threshold keeps them in their own mappings, given back when freed,
  // instead of letting the allocator raise it and keep them in every
  // thread's arena.
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  // Every connection is a descriptor: take all the system allows.
  const std::size_t descriptors = raiseDescriptorLimit();

  savelog();
  logPrint("Tessaly started");
  // Draws that a client could foretell would tell it the answers: the
  // generator is keyed from the system's random source, never the clock.
  if (Error err = seedRandom()) panicExit(err.text());
  const MongoConfig mongoConfig = readMongodbConfig("./mongodbConfig.json");
  MongoStore& store = getSession(mongoConfig);
  // Every look-up is by one of these keys; without the captcha settings
  // nothing is ever removed.
  check(ensureIndexes(store));
  RawSettings rawSettings;
  std::vector<std::string> unusedFields;
  const ServerConfig serverConfig =
      readServerConfig("./serverConfig.json", rawSettings, unusedFields);
  const SettingsRead read = readSettings(rawSettings);
  // Held for the life of the process, like every resource start-up takes.
  const auto* settings = new Settings(read.settings);
  const CaptchaOptions* options = &settings->captcha;
  auto* dataset = new Dataset(readDataset(serverConfig.ImgsFolder));
  logPrint("dataset read");
  logPrint("num of dataset categories: " + std::to_string(dataset->entries.size()));
  logPrint("server running");
  logPrint("port: ");
  logPrint(serverConfig.ServerPort);
  for (const std::string& line : unusedFields) logPrint(line);
  logSettings(read);
  {
    std::size_t held = 0;
    for (const std::string& q : options->questions) {
      held += questionPictures(*dataset, q) > 0 ? 1 : 0;
    }
    for (const std::string& q : options->questions) {
      std::string warning = questionCategoryWarning(q, questionPictures(*dataset, q), held > 0);
      if (!warning.empty()) logPrint("warning: " + warning);
    }
  }
  if (const std::size_t skipped = dataset->skipped.size(); skipped > 0) {
    logPrint(skippedEntriesLine(skipped));
  }
  // Balanced draws take their pools from a snapshot of the catalogue, worked
  // out once per reading of the folder; a reload replaces the snapshot.
  // The exposure bound counts the showings of the balanced pools' pictures.
  Catalogue* catalogue = nullptr;
  if (options->balancedDraw || settings->datasetReload) {
    // The snapshot takes the reading over: draws and readiness then look
    // at the catalogue only, and one copy of a large folder's names is kept.
    catalogue = new Catalogue(
        makeSnapshot(std::exchange(*dataset, Dataset{}), options->balancedDraw, options->exposure,
                     options->picturesPerCaptcha, options->now(), options->questions));
  }
  if (options->balancedDraw) {
    for (const std::string& line :
         balanceLines(*catalogue->current(), options->exposure, options->picturesPerCaptcha)) {
      logPrint(line);
    }
  } else if (options->exposure.cap > 0) {
    logPrint("pictureExposure needs balancedDraw: pictures show without bound");
  }

  // Removing a consumed or expired captcha's documents looks them up by its identifier.
  if (options->answerOnce || recordsPasses(*options) || options->lifetime) {
    check(store.ensureIndex(kImgFakePathCollection, "captchaid"));
    check(store.ensureIndex(kCaptchaCollection, "id"));
  }
  constexpr const char* kPassedCollection = "captchaspassed";
  if (recordsPasses(*options)) check(store.ensureIndex(kPassedCollection, "id"));

  const bool runsUuidgen = settings->uuidSource == IdSourceKind::kUuidgen;
  IdSource* ids =
      runsUuidgen ? static_cast<IdSource*>(new UuidgenIdSource()) : new InternalIdSource();
  // Metrics are kept only when something can scrape them.
  Metrics* metrics = &noMetrics();
  Store* served = &store;
  if (!settings->adminPort.empty()) {
    metrics = new PrometheusMetrics(TESSALY_VERSION);
    served = new MeteredStore(store, *metrics);
    // The histogram times uuidgen runs: identifiers made in-process are none.
    if (runsUuidgen) ids = new MeteredIdSource(*ids, *metrics);
  }
  if (catalogue != nullptr && options->balancedDraw && options->exposure.cap > 0) {
    metrics->watchPicturePools([catalogue, options] {
      PicturePools pools;
      const std::shared_ptr<const CatalogueSnapshot> snapshot = catalogue->current();
      const std::int64_t now = options->now();
      // Summed over the questions: each holds pools of its own.
      for (const QuestionPools& q : snapshot->questions) {
        if (!q.exposure) continue;
        const SidePool question = q.exposure->questionPool(now);
        const SidePool others = q.exposure->otherPool(now);
        pools.questionFresh += question.fresh;
        pools.questionRested += question.rested;
        pools.othersFresh += others.fresh;
        pools.othersRested += others.rested;
      }
      return pools;
    });
  }
  // The audit's estimate is only of use to a scrape.
  CatalogueAuditWatch* audit = nullptr;
  if (!settings->adminPort.empty()) {
    if (auto source = auditSourceFor(settings->catalogueAudit, serverConfig.ImgsFolder)) {
      audit = new CatalogueAuditWatch(std::move(*source), *metrics);
      audit->read();
    }
  }
  CatalogueReload* reload = settings->datasetReload
                                ? startReload(*catalogue, serverConfig.ImgsFolder, *settings, audit)
                                : nullptr;
  // On the store that serves requests, metered or not.
  const CaptchaCollections collections = captchaCollectionsOn(*served);
  Collection passed;
  if (recordsPasses(*options)) passed = Collection{served, kPassedCollection};
  ExpiryQueue* expiring = options->lifetime ? new ExpiryQueue() : nullptr;
  auto* engine = new CaptchaEngine{*dataset,
                                   collections.captchas,
                                   collections.solutions,
                                   collections.pictureNames,
                                   *ids,
                                   *options,
                                   passed,
                                   expiring,
                                   catalogue};
  if (options->audioChallenge) {
    constexpr const char* kAudioCollection = "audiocaptchas";
    std::unique_ptr<SpeechSynthesizer> speech;
    if (Error err = SpeechSynthesizer::open(speech)) logFatal("audioChallenge: " + err.text());
    engine->speech = speech.release();
    engine->recordings = new AudioRecordings();
    engine->audio = Collection{served, kAudioCollection};
    // Answers look a captcha up by its identifier, serves by its recording's name.
    check(store.ensureIndex(kAudioCollection, "id"));
    check(store.ensureIndex(kAudioCollection, "audio"));
  }
  if (options->lifetime) startSweep(*engine, mongoConfig, store, *metrics);
  // One transcode per core at a time keeps the decoded bitmaps' memory bounded.
  PictureCache* cache =
      settings->imageCacheBytes > 0 ? new PictureCache(settings->imageCacheBytes) : nullptr;
  // Decoded pictures are kept only for perturbed serves, which decode each time otherwise.
  DecodedCache* decoded = options->perturbPictures && settings->pictures.decodedCacheBytes > 0
                              ? new DecodedCache(settings->pictures.decodedCacheBytes)
                              : nullptr;
  auto* pictures = new PictureServer(collections.pictureNames, serverConfig.ImgsFolder,
                                     std::max(2u, usableCores()), *metrics, cache, *options,
                                     decoded, settings->pictures);
  auto* endpoints = new Endpoints{*engine, *pictures, *metrics, settings->widget};
  SiteDirectory* sites = nullptr;
  if (options->siteKeys) {
    // Read now, so that the first captcha of a site finds it; then every
    // kSitesRereadInterval and on SIGHUP.
    sites = new SiteDirectory(store);
    if (!sites->readNow()) {
      logPrint("sites: " + std::to_string(sites->current()->size()) + " read");
    }
    sites->start();
    endpoints->sites = sites;
  }
  const auto limiter = [&settings](std::size_t perMinute) {
    return new RateLimiter(static_cast<int>(perMinute), kMaxLimitedClients,
                           std::chrono::steady_clock::now,
                           static_cast<int>(settings->networkLimitFactor));
  };
  if (settings->captchasPerMinute > 0)
    endpoints->captchaLimit = limiter(settings->captchasPerMinute);
  if (settings->answersPerMinute > 0) endpoints->answerLimit = limiter(settings->answersPerMinute);
  if (settings->verifiesPerMinute > 0)
    endpoints->verifyLimit = limiter(settings->verifiesPerMinute);
  if (options->work.bits > 0) {
    ProofOfWorkOptions work = workWithKey(options->work, store);
    endpoints->work = new ProofOfWork(work);
    wipeSecret(work.key);
    // A nonce is judged without the store, so nothing stops it from being
    // sent again with every answer to its captcha but single use.
    if (!options->answerOnce) {
      logPrint("proofOfWork without answerOnce: one nonce serves every answer to its captcha");
    }
  }
  ServerLimits limits;
  limits.maxConnectionsPerAddress = settings->maxConnectionsPerIP;
  limits.spareConnections = settings->spareConnections;
  limits.maxUnreadReplyBytes = settings->unreadReplyBytes;
  // Sized so that accepting a connection never takes a descriptor a
  // request needs; said when the descriptor limit holds fewer than usual.
  limits.maxConnections = ServerLimits::connectionsFor(
      descriptors, openDescriptorCount(), ServerLimits::workerThreadsFor(usableCores()),
      limits.maxConnections);
  if (limits.maxConnections < ServerLimits{}.maxConnections) {
    logPrint("connections held at once: " + std::to_string(limits.maxConnections) +
             " (open descriptors allowed: " + std::to_string(descriptors) + ")");
  }
  ServerOptions serverOptions{.quick = answeredFromMemory};
  // The settings table read the list already: it parses.
  TrustedProxies proxies;
  check(TrustedProxies::parse(settings->trustedProxies, proxies));
  trustProxies(proxies, serverOptions);
  Handler handler = corsFilter(NewRouter(*endpoints), serviceCorsOptions());
  AccessLog* accessLog = nullptr;
  if (!settings->accessLog.empty()) {
    accessLog = new AccessLog();
    // A file that cannot be opened now is tried again at the next SIGHUP.
    check(accessLog->open(settings->accessLog));
    // Behind a trusted proxy the client is the address it forwarded.
    handler = accessLogged(
        std::move(handler), *accessLog, [](const Request& r) { return r.clientAddress; },
        options->siteKeys);
  }
  auto* server = new Server(std::move(handler), limits, serverOptions, *metrics);
  watchHangups([reload, audit, accessLog, sites] { onHangup(reload, audit, accessLog, sites); });
  // Watched before the port opens, so that a client that sees it open can
  // stop the service in order; a stop that comes before serving is taken
  // up as soon as serving starts.
  watchStopSignals(*server);
  std::string address;
  if (Error bad = serviceAddress(*settings, serverConfig, address)) logFatal(bad.text());
  Error err = server->listen(address);
  // The port line above is then empty: this tells the port the system chose.
  if (!err && serverConfig.ServerPort.empty()) {
    logPrint("listening on port " + std::to_string(server->port()));
  }
  // The admin listener opens once the public one accepts, so that a
  // healthy answer means the service can be reached.
  if (!err && !settings->adminPort.empty()) {
    auto* checks = new AdminChecks{*served,   engine->dataset,
                                   *metrics,  [server] { return server->accepting(); },
                                   catalogue, options->questions};
    startAdmin(*checks, adminAddress(*settings));
  }
  // Written once the port accepts, so that a PID found there is a serving
  // process; a file asked for that cannot be written fails the start, as a
  // log rule relying on it would otherwise signal nothing.
  if (!err && !settings->pidFile.empty()) err = writePidFile(settings->pidFile);
  // From here on every request logs a line.
  if (!err) startBackgroundLogWriter();
  if (!err) err = server->serve();
  if (!err) {
    if (!settings->pidFile.empty()) removePidFile(settings->pidFile);
    logPrint("server stopped");
    stopBackgroundLogWriter();
    std::_Exit(0);
  }
  logFatal(err.text());
}

}  // namespace tessaly
