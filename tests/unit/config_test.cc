// Configuration files: what a file's content yields, and the read-error lines.
#include "app/config.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "support/capture.h"
#include "support/temp_dir.h"

namespace tessaly {
namespace {

TEST(ConfigDecode, ServerFileContentsAgainstTheFieldsTheyYield) {
  struct Case {
    const char* text;
    ServerConfig want;
  };
  const Case cases[] = {
      {R"({"serverIP":"1.2.3.4","serverPort":"8080","imgsFolder":"imgs"})",
       {"1.2.3.4", "8080", "imgs"}},
      {"", {}},
      {"   \n\t ", {}},
      {"null", {}},
      {R"(["8080"])", {}},
      {R"("8080")", {}},
      // A syntax error anywhere stores nothing, not even the fields before it.
      {R"({"serverPort":"8080","imgsFolder":"imgs",})", {}},
      {R"({"serverPort":"8080"} trailing)", {}},
      {R"({"serverPort":"8080"}   )"
       "\n",
       {"", "8080", ""}},
      // A number where text is expected leaves that field; the others are taken.
      {R"({"serverPort":8080,"imgsFolder":"imgs"})", {"", "", "imgs"}},
      {R"({"serverPort":null,"imgsFolder":true})", {}},
      {R"({"serverPort":{"a":"b"},"imgsFolder":["x"],"serverIP":"ip"})", {"ip", "", ""}},
      // Keys in other letter cases are accepted; other keys are skipped.
      {R"({"ServerPort":"1","IMGSFOLDER":"f","SERVERip":"i","comment":"x"})", {"i", "1", "f"}},
      // The last string of a repeated key wins; a later null changes nothing.
      {R"({"serverPort":"1","serverPort":"2","serverPort":null})", {"", "2", ""}},
      {R"({"imgsFolder":"a\/b\u0041\n"})", {"", "", "a/bA\n"}},
      {R"({"imgsFolder":"images/"})", {"", "", "images/"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ServerConfig got = decodeServerConfig(c.text);
    EXPECT_EQ(got.ServerIP, c.want.ServerIP);
    EXPECT_EQ(got.ServerPort, c.want.ServerPort);
    EXPECT_EQ(got.ImgsFolder, c.want.ImgsFolder);
  }
}

TEST(ConfigDecode, AdminKeysAgainstTheFieldsTheyYield) {
  struct Case {
    const char* text;
    const char* adminPort;
    const char* adminIP;
  };
  const Case cases[] = {
      {R"({"serverPort":"8080"})", "", "127.0.0.1"},
      {R"({"adminPort":"9100"})", "9100", "127.0.0.1"},
      {R"({"adminPort":"9100","adminIP":"0.0.0.0"})", "9100", "0.0.0.0"},
      {R"({"adminPort":"9100","adminIP":"::1"})", "9100", "::1"},
      // An empty address means the default, not every interface.
      {R"({"adminPort":"9100","adminIP":""})", "9100", "127.0.0.1"},
      {R"({"adminPort":9100,"adminIP":null})", "", "127.0.0.1"},
      {R"({"adminPort":"9100",})", "", "127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ServerConfig got = decodeServerConfig(c.text);
    EXPECT_EQ(got.AdminPort, c.adminPort);
    EXPECT_EQ(got.AdminIP, c.adminIP);
  }
}

TEST(ConfigDecode, TheCacheAndIdentifierSettingsAreTakenAsText) {
  ServerConfig got =
      decodeServerConfig(R"({"imageCacheMiB":"16","uuidSource":"internal","serverPort":"1"})");
  EXPECT_EQ(got.ImageCacheMiB, "16");
  EXPECT_EQ(got.UuidSource, "internal");
  got = decodeServerConfig(R"({"imageCacheMiB":16,"uuidSource":null})");
  EXPECT_EQ(got.ImageCacheMiB, "") << "a number is not taken, as for every setting";
  EXPECT_EQ(got.UuidSource, "");
}

// Each setting's text against what start-up makes of it and what it logs.
TEST(ConfigSettings, CacheBudgetAndIdentifierSourceFromTheirText) {
  struct Case {
    const char* cacheMiB;
    std::size_t wantBytes;
    const char* uuidSource;
    IdSourceKind wantIds;
    const char* wantLog;  // "" when nothing may be logged
  };
  constexpr std::size_t kMiB = 1 << 20;
  const Case cases[] = {
      {"", 64 * kMiB, "", IdSourceKind::kUuidgen, ""},
      {"0", 0, "uuidgen", IdSourceKind::kUuidgen, ""},
      {"1", kMiB, "internal", IdSourceKind::kInternal, ""},
      {"0100", 100 * kMiB, "internal", IdSourceKind::kInternal, ""},
      {"9999999", 9999999 * kMiB, "uuidgen", IdSourceKind::kUuidgen, ""},
      {"64MiB", 64 * kMiB, "", IdSourceKind::kUuidgen,
       "imageCacheMiB \"64MiB\" is not a whole number of MiB: using 64\n"},
      {"-1", 64 * kMiB, "", IdSourceKind::kUuidgen, "imageCacheMiB \"-1\""},
      {" 8", 64 * kMiB, "", IdSourceKind::kUuidgen, "imageCacheMiB \" 8\""},
      {"10000000", 64 * kMiB, "", IdSourceKind::kUuidgen, "imageCacheMiB \"10000000\""},
      {"", 64 * kMiB, "Internal", IdSourceKind::kUuidgen,
       "uuidSource \"Internal\" is neither \"uuidgen\" nor \"internal\": using uuidgen\n"},
      {"", 64 * kMiB, "getrandom", IdSourceKind::kUuidgen, "uuidSource \"getrandom\""},
  };
  auto check = [](const Case& c) {
    ServerConfig config;
    config.ImageCacheMiB = c.cacheMiB;
    config.UuidSource = c.uuidSource;
    testing::LogCapture log;
    EXPECT_EQ(imageCacheBytes(config), c.wantBytes);
    EXPECT_EQ(idSourceKind(config), c.wantIds);
    const std::string logged = log.text();
    if (*c.wantLog == '\0') {
      EXPECT_EQ(logged, "");
    } else {
      EXPECT_NE(logged.find(c.wantLog), std::string::npos) << logged;
      EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << "one line: " << logged;
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("imageCacheMiB \"") + c.cacheMiB + "\", uuidSource \"" + c.uuidSource +
                 "\"");
    check(c);
  }
}

TEST(ConfigSettings, ConnectionsPerAddressFromTheirText) {
  struct Case {
    const char* text;
    std::size_t want;
    bool logged;
  };
  const Case cases[] = {
      {"256", 256, false}, {"0", 0, false},  {"12", 12, false},
      {"", 99, true},      {"-1", 99, true}, {"12 ", 99, true},
  };
  auto check = [](const Case& c) {
    ServerConfig config;
    config.MaxConnectionsPerIP = c.text;
    testing::LogCapture log;
    EXPECT_EQ(connectionsPerAddress(config, 99), c.want);
    EXPECT_EQ(log.text().find("maxConnectionsPerIP \"") != std::string::npos, c.logged)
        << log.text();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    check(c);
  }
}

TEST(ConfigDecode, ConnectionsPerAddressDefaultsTo256) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {R"({"serverPort":"8080"})", "256"},
      {R"({"maxConnectionsPerIP":"0"})", "0"},
      {R"({"MaxConnectionsPerIp":"12"})", "12"},
      {R"({"maxConnectionsPerIP":12})", "256"},
      {"", "256"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decodeServerConfig(c.text).MaxConnectionsPerIP, c.want);
  }
}

TEST(ConfigDecode, DatabaseFileContentsAgainstTheFieldsTheyYield) {
  struct Case {
    const char* text;
    MongoConfig want;
  };
  const Case cases[] = {
      {R"({"ip":"localhost","database":"captchas"})", {"localhost", "captchas"}},
      {R"({"IP":"h:1","Database":"d"})", {"h:1", "d"}},
      {R"({"ip":"h","database":5})", {"h", ""}},
      {R"({"ip":"h",})", {}},
      {R"({"ip":"h"}{"database":"d"})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    MongoConfig got = decodeMongoConfig(c.text);
    EXPECT_EQ(got.Ip, c.want.Ip);
    EXPECT_EQ(got.Database, c.want.Database);
  }
}

TEST(ConfigRead, AFileThatCannotBeReadPrintsItsLabelledErrorAndStoresNothing) {
  testing::TempDir dir;
  dir.mkdir("a-folder");
  struct Case {
    std::string path;
    bool server;
    std::string want;
  };
  const Case cases[] = {
      {dir.file("missing.json"), false,
       "error: open " + dir.file("missing.json") + ": no such file or directory\n"},
      // The server file's label ends in a blank, so two blanks follow the colon.
      {dir.file("missing.json"), true,
       "error:  open " + dir.file("missing.json") + ": no such file or directory\n"},
      {dir.file("a-folder"), true, "error:  read " + dir.file("a-folder") + ": is a directory\n"},
  };
  dir.write("old-mongo.json", R"({"ip":"old","database":"old"})");
  dir.write("old-server.json", R"({"serverIP":"old","serverPort":"old","imgsFolder":"old"})");
  auto check = [&](const Case& c) {
    // The records start from earlier values, which a failed read must clear.
    readMongodbConfig(dir.file("old-mongo.json"));
    readServerConfig(dir.file("old-server.json"));
    ASSERT_EQ(mongoConfig.Ip, "old");
    testing::FdCapture out;
    if (c.server) {
      readServerConfig(c.path);
      EXPECT_EQ(serverConfig.ServerPort, "");
      EXPECT_EQ(serverConfig.ImgsFolder, "");
    } else {
      readMongodbConfig(c.path);
      EXPECT_EQ(mongoConfig.Ip, "");
    }
    EXPECT_EQ(out.text(), c.want);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    check(c);
  }
}

TEST(ConfigRead, AGoodFileFillsTheRecordWithoutOutput) {
  testing::TempDir dir;
  dir.write("serverConfig.json", R"({"serverPort":"9000","imgsFolder":"pics"})");
  testing::FdCapture out;
  readServerConfig(dir.file("serverConfig.json"));
  EXPECT_EQ(serverConfig.ServerPort, "9000");
  EXPECT_EQ(serverConfig.ImgsFolder, "pics");
  EXPECT_EQ(out.text(), "");
}

}  // namespace
}  // namespace tessaly
