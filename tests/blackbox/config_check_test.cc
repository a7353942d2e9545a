// tessaly-check on working folders, good and faulty: its lines and its exit status.
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "captcha/work_key.h"
#include "store/mongo_store.h"
#include "support/shell_run.h"
#include "support/temp_dir.h"
#include "support/test_env.h"

namespace tessaly {
namespace {

using CheckRun = testing::ShellRun;

// Runs the check in `dir`, its standard output and error together; with
// `unprivileged`, as user nobody when the test runs as root, who may write
// everywhere.
CheckRun runCheck(const testing::TempDir& dir, bool unprivileged = false) {
  std::string as;
  if (unprivileged && ::geteuid() == 0) {
    ::chmod(dir.path().c_str(), 0777);
    as = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
  }
  return testing::runShell("cd '" + dir.path() + "' && " + as + "'" TESSALY_CHECK "' 2>&1");
}

TEST(ConfigCheck, ReportsEachFileKeyFolderCategoryAndTheDatabaseWithItsStatus) {
  TESSALY_REQUIRE_MONGO();
  struct Case {
    const char* name;
    std::string mongo, server;  // "" leaves the file out
    std::vector<std::string> pictures;
    int status;
    std::vector<std::string> lines;  // each must be a whole line of the output
    bool audit = false;              // an audit in the image folder
    std::string lockedFolder = "";   // a folder made read-only (mode 0555)
  };
  const std::string db = testing::testMongoAddress();
  const std::string deadDb = "127.0.0.1:" + std::to_string(testing::freePort());
  const Case cases[] = {
      {"a folder the service can use",
       "{\"ip\":\"" + db + "\",\"database\":\"check\"}",
       R"({"serverPort":"8080","imgsFolder":"images","answerOnce":"true","imageCacheMiB":""})",
       {"leopard/a.png", "leopard/b.png", "cat/c.png"},
       0,
       {"ok: mongodbConfig.json: a JSON object", "ok: mongodbConfig.json: \"ip\" taken",
        "ok: serverConfig.json: \"serverPort\" taken",
        "ok: serverConfig.json: \"answerOnce\" taken",
        "ok: serverConfig.json: \"imageCacheMiB\" empty: the default (64) holds",
        "ok: image folder \"images\": a folder", "ok: category \"cat\": 1 picture",
        "ok: category \"leopard\": 2 pictures",
        "ok: the question's category \"leopard\" holds 2 pictures",
        "ok: database at \"" + db + "\": answers within 2 s",
        "warning: siteSecret is not set: with answerOnce or widget on, a site's back end cannot "
        "check a pass (POST /verify needs it)",
        "configuration ok: 0 errors, 1 warnings"}},
      {"a number and a boolean taken as settings, a short secret, entries that are no pictures",
       "{\"ip\":\"" + db + "\",\"database\":\"check\"}",
       R"({"serverPort":"8080","imgsFolder":"images","proofOfWork":18,"widget":true,)"
       R"("siteSecret":"short"})",
       {"leopard/a.png", "leopard/.a.png.swp", "leopard/a.png~", "leopard/b.gif", "leopard/B.PNG",
        "leopard/notes.txt", "leopard/sub/c.png", "cat/.#c.png", "cat/c.png"},
       0,
       {"ok: serverConfig.json: \"proofOfWork\" taken", "ok: serverConfig.json: \"widget\" taken",
        "warning: siteSecret is shorter than 16 characters: it could be guessed",
        "ok: category \"cat\": 1 picture", "ok: category \"leopard\": 1 picture",
        "warning: 7 entries skipped that the service does not count as pictures: \"cat/.#c.png\" "
        "(a dot-file); \"leopard/.a.png.swp\" (a dot-file); \"leopard/B.PNG\" (not a .jpg, "
        ".jpeg or .png file); \"leopard/a.png~\" (not a .jpg, .jpeg or .png file); "
        "\"leopard/b.gif\" (not a .jpg, .jpeg or .png file); and 2 more",
        "configuration ok: 0 errors, 2 warnings"}},
      {"the sites' own secrets stand in for a missing site secret",
       "{\"ip\":\"" + db + "\",\"database\":\"check\"}",
       R"({"serverPort":"8080","imgsFolder":"images","widget":"true","siteKeys":"true"})",
       {"leopard/a.png"},
       0,
       {"ok: serverConfig.json: \"siteKeys\" taken", "configuration ok: 0 errors, 0 warnings"}},
      {"control bytes in keys and values are shown escaped, whole",
       "{\"ip\":\"" + db + "\",\"database\":\"check\"}",
       R"({"serverPort":"8080","imgsFolder":"images","ke\u0000y":"1",)"
       R"("uuidSource":"a\u001b[2Jb\nerror: forged","siteSecret":"0123456789abcdef"})",
       {"leopard/a.png"},
       1,
       {"warning: serverConfig.json: \"ke\\x00y\" ignored: the service has no such setting",
        "error: serverConfig.json: \"uuidSource\" unreadable: uuidSource "
        "\"a\\x1b[2Jb\\x0aerror: forged\" is neither \"uuidgen\" nor \"internal\": using "
        "uuidgen",
        "configuration has errors: 1 errors, 1 warnings"}},
      {"a port as a number, an unreadable and an unknown setting, no leopard, no database",
       "{\"ip\":\"user:hunter2@" + deadDb + "\"}",
       R"({"serverPort":8080,"IMGSFOLDER":"images","imageCacheMiB":"lots","servrPort":"1"})",
       {"cat/c.png"},
       1,
       {"error: serverConfig.json: \"serverPort\" ignored: a number 8080 where a string is "
        "needed, which the service ignores",
        "ok: serverConfig.json: \"IMGSFOLDER\" (as \"imgsFolder\") taken",
        "error: serverConfig.json: \"imageCacheMiB\" unreadable: imageCacheMiB \"lots\" is not a "
        "whole number of MiB: using 64",
        "warning: serverConfig.json: \"servrPort\" ignored: the service has no such setting",
        "error: the question's category \"leopard\" holds no picture: every captcha's right "
        "answer is to select nothing",
        "error: database at \"" + deadDb + "\": no answer within 2 s (no reachable servers)",
        "configuration has errors: 4 errors, 1 warnings"}},
      {"balanced draws on too few leopards are told with what bots pass",
       "{\"ip\":\"" + db + "\",\"database\":\"check\"}",
       R"({"serverPort":"8080","imgsFolder":"images","balancedDraw":"true","picturesPerCaptcha":"9"})",
       {"leopard/a.png", "leopard/b.png", "cat/c.png", "cat/d.png", "cat/e.png"},
       0,
       {"warning: balanced draws: 2 of 2 pictures of \"leopard\" and 2 of 3 others in use (1 "
        "left out so that every picture shows as often); a blind answer passes 1 in 512 "
        "(0.195%), one that guesses a label for each picture and keeps it 8.2% on average, and "
        "counting how often pictures show tells it nothing more; only 2 pictures a side, fewer "
        "than 1000: a bot that learns labels from its answers knows them all after about 28 "
        "answers",
        "configuration ok: 0 errors, 1 warnings"}},
      {"several questions: each one's pictures and pools, one that holds none is never asked",
       "{\"ip\":\"" + db + "\",\"database\":\"check\"}",
       R"({"serverPort":"8080","imgsFolder":"images","balancedDraw":"true",)"
       R"("questions":"leopard, tiger,plant"})",
       {"leopard/a.png", "tiger/b.png", "tiger/c.png", "cat/d.png"},
       0,
       {"ok: serverConfig.json: \"questions\" taken",
        "ok: the question's category \"leopard\" holds 1 picture",
        "ok: the question's category \"tiger\" holds 2 pictures",
        "warning: the question's category \"plant\" holds no picture: captchas never ask it",
        "warning: balanced draws: 1 of 1 pictures of \"leopard\" and 1 of 3 others in use (2 "
        "left out so that every picture shows as often); a blind answer passes 1 in 64 (1.56%), "
        "one that guesses a label for each picture and keeps it 25.8% on average, and counting "
        "how often pictures show tells it nothing more; only 1 pictures a side, fewer than "
        "1000: a bot that learns labels from its answers knows them all after about 14 answers",
        "warning: balanced draws: 2 of 2 pictures of \"tiger\" and 2 of 2 others in use; a "
        "blind answer passes 1 in 64 (1.56%), one that guesses a label for each picture and "
        "keeps it 11.3% on average, and counting how often pictures show tells it nothing "
        "more; only 2 pictures a side, fewer than 1000: a bot that learns labels from its "
        "answers knows them all after about 28 answers",
        "configuration ok: 0 errors, 3 warnings"}},
      {"questions none of which holds a picture",
       "{\"ip\":\"" + db + "\",\"database\":\"check\"}",
       R"({"serverPort":"8080","imgsFolder":"images","questions":"tiger,plant"})",
       {"leopard/a.png", "cat/d.png"},
       1,
       {"error: the question's category \"tiger\" holds no picture: every captcha's right "
        "answer is to select nothing",
        "error: the question's category \"plant\" holds no picture: every captcha's right "
        "answer is to select nothing",
        "configuration has errors: 2 errors, 0 warnings"}},
      {"an exposure bound on too few pictures, and one without balanced draws",
       "{\"ip\":\"" + db + "\",\"database\":\"check\"}",
       R"({"serverPort":"8080","imgsFolder":"images","balancedDraw":"true","pictureExposure":"3"})",
       {"leopard/a.png", "leopard/b.png", "cat/c.png", "cat/d.png"},
       0,
       {"warning: picture exposure: each picture shows in at most 3 captchas a window of 86400 s "
        "(a UTC day), counted by each instance on its own; only 2 pictures a side, fewer than a "
        "captcha's 6: every captcha is refused (503)",
        "configuration ok: 0 errors, 2 warnings"}},
      {"an exposure bound without balanced draws",
       "{\"ip\":\"" + db + "\",\"database\":\"check\"}",
       R"({"serverPort":"8080","imgsFolder":"images","pictureExposure":"3/1h"})",
       {"leopard/a.png", "cat/c.png"},
       0,
       {"ok: serverConfig.json: \"pictureExposure\" taken",
        "warning: pictureExposure needs balancedDraw: pictures show without bound",
        "configuration ok: 0 errors, 1 warnings"}},
      {"the image folder's catalogue audit is told; it and its page are no category",
       "{\"ip\":\"" + db + "\",\"database\":\"check\"}",
       R"({"serverPort":"8080","imgsFolder":"images"})",
       {"leopard/a.png", "cat/c.png"},
       0,
       {"ok: category \"cat\": 1 picture", "ok: category \"leopard\": 1 picture",
        "ok: catalogue audit \"images/.tessaly-audit.json\": a zero-shot bot passes 1.25% of "
        "captchas, a learning bot 50.0% (audited 2026-01-04 10:00 UTC); exported as a metric "
        "only with adminPort",
        "configuration ok: 0 errors, 0 warnings"},
       true},
      {"a named catalogue audit that cannot be read is a warning",
       "{\"ip\":\"" + db + "\",\"database\":\"check\"}",
       R"({"serverPort":"8080","imgsFolder":"images","catalogueAudit":"images/leopard/a.png"})",
       {"leopard/a.png"},
       0,
       {"warning: catalogue audit \"images/leopard/a.png\": json: syntax error at offset 0: "
        "Invalid value.; the metrics export no estimate",
        "configuration ok: 0 errors, 1 warnings"},
       true},
      {"the files the service writes: a folder it may write, one it may not, one missing",
       "{\"ip\":\"" + db + "\",\"database\":\"check\"}",
       R"({"serverPort":"8080","imgsFolder":"images","accessLog":"logs/access.log",)"
       R"("pidFile":"locked/tessaly.pid"})",
       {"leopard/a.png"},
       1,
       {"ok: accessLog \"logs/access.log\": can be written by this user",
        "error: pidFile \"locked/tessaly.pid\": folder \"locked\" cannot be written by this "
        "user (permission denied); the service does not start",
        "configuration has errors: 1 errors, 0 warnings"},
       false,
       "locked"},
      {"a PID file's folder that a unit makes only as the service starts",
       "{\"ip\":\"" + db + "\",\"database\":\"check\"}",
       R"({"serverPort":"8080","imgsFolder":"images","pidFile":"run/tessaly/tessaly.pid",)"
       R"("accessLog":"access.log"})",
       {"leopard/a.png"},
       0,
       {"ok: accessLog \"access.log\": can be written by this user",
        "warning: pidFile \"run/tessaly/tessaly.pid\": no folder \"run/tessaly\" now; the "
        "service does not start unless it exists then",
        "configuration ok: 0 errors, 1 warnings"}},
      {"a server file that is no JSON, no database file, no image folder",
       "",
       R"({"serverPort":"8080",})",
       {},
       1,
       {"error: mongodbConfig.json: open ./mongodbConfig.json: no such file or directory; the "
        "service goes on without it",
        "error: serverConfig.json: not a JSON object (json: syntax error at offset 21: Missing a "
        "name for object member.); the service takes nothing from it",
        "error: image folder \"\": no such file or directory"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    if (!c.mongo.empty()) dir.write("mongodbConfig.json", c.mongo);
    dir.write("serverConfig.json", c.server);
    for (const std::string& picture : c.pictures) dir.write("images/" + picture, "x");
    if (!c.lockedFolder.empty()) {
      dir.write(c.lockedFolder + "/.keep", "");
      ::chmod((dir.path() + "/" + c.lockedFolder).c_str(), 0555);
    }
    if (c.audit) dir.write("images/.tessaly-audit.html", "<!doctype html>");
    if (c.audit)
      dir.write("images/.tessaly-audit.json",
                R"({"format":"tessaly catalogue audit 1","zeroShotPassRate":0.0125,)"
                R"("learningPassRate":0.5,"auditedAt":1767520800})");
    CheckRun run = runCheck(dir, !c.lockedFolder.empty());
    EXPECT_EQ(run.status, c.status) << run.output;
    for (const std::string& line : c.lines) {
      EXPECT_NE(("\n" + run.output).find("\n" + line + "\n"), std::string::npos)
          << line << "\nin:\n"
          << run.output;
    }
    // The password of the connection string is never shown, and the
    // driver's farewell to a server without endSessions is no finding.
    EXPECT_EQ(run.output.find("hunter2"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("endSessions"), std::string::npos) << run.output;
    if (!c.lockedFolder.empty()) ::chmod((dir.path() + "/" + c.lockedFolder).c_str(), 0755);
  }
}

TEST(ConfigCheck, SaysWhereTheProofOfWorkKeyComesFromAndNeverStoresOne) {
  TESSALY_REQUIRE_MONGO();
  struct Case {
    const char* what;
    const char* key;  // the setting; nullptr: none
    bool stored;      // a key is kept in the store beforehand
    bool reachable;   // the database answers
    std::string line;
  };
  const Case cases[] = {
      {"configured", "a key of at least sixteen characters", false, true,
       "ok: proof of work key: configured"},
      {"kept in the store", nullptr, true, true,
       "ok: proof of work key: from the store (\"servicekeys\")"},
      {"none kept yet", nullptr, false, true,
       "ok: proof of work key: none in the store yet: the first instance to start draws one and "
       "keeps it in \"servicekeys\""},
      {"no database to ask", nullptr, false, false,
       "warning: proof of work key: to be kept in the store (\"servicekeys\"), which does not "
       "answer: an instance started now draws a key for itself alone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string database = testing::uniqueDatabaseName("checkkey");
    const std::string address = c.reachable ? testing::testMongoAddress()
                                            : "127.0.0.1:" + std::to_string(testing::freePort());
    std::unique_ptr<MongoStore> store;
    ASSERT_FALSE(
        MongoStore::connect(MongoConfig{testing::testMongoAddress(), database}, {}, store));
    if (c.stored) {
      std::string key;
      WorkKeySource source = WorkKeySource::kConfigured;
      ASSERT_FALSE(sharedWorkKey(*store, key, source));
    }
    testing::TempDir dir;
    dir.write("mongodbConfig.json",
              "{\"ip\":\"" + address + "\",\"database\":\"" + database + "\"}");
    std::string server = R"({"serverPort":"8080","imgsFolder":"images","proofOfWork":"18")";
    if (c.key != nullptr) server += std::string(R"(,"proofOfWorkKey":")") + c.key + "\"";
    dir.write("serverConfig.json", server + "}");
    dir.write("images/leopard/a.png", "x");
    CheckRun run = runCheck(dir);
    EXPECT_NE(("\n" + run.output).find("\n" + c.line + "\n"), std::string::npos)
        << c.line << "\nin:\n"
        << run.output;
    if (c.key != nullptr) {
      EXPECT_EQ(run.output.find(c.key), std::string::npos) << run.output;
    }
    if (!c.stored) {
      EXPECT_TRUE(findSharedWorkKey(*store).notFound()) << "the check stored a key";
    }
  }
}

}  // namespace
}  // namespace tessaly
