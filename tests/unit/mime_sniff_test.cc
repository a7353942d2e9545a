// Tests for Content-Type detection from the first bytes of a body.
#include "adapters/mime_sniff.h"

#include <string>

#include <gtest/gtest.h>

namespace tessaly {
namespace {

using namespace std::string_literals;

struct SniffCase {
  const char* name;
  // A std::string and not a C string, because many bodies hold NUL bytes. Those are written with
  // the `s` suffix, which keeps the full length, where a plain literal would end at its first NUL.
  std::string body;
  const char* type;
};

// Near misses stand beside the matches. A tag counts as HTML only when a space or `>` ends it, so
// "<html", "<p\n" and "<htmlx>" are plain text. In the MP4 bodies the first four bytes give the
// box length: 0x14 is 20, the size of the data, while 0x18 is 24, more than there is, so that body
// falls back to unknown binary.
TEST(MimeSniffTest, IdentifiesBodiesByTheirFirstBytes) {
  // Only the first 512 bytes count. A control byte at index 511 is the last one seen, and one at
  // index 600 is not. With 507 spaces before it, "<html" fills the window to its end and the
  // closing `>` falls outside, so the tag is not recognised. Some literals are split in two
  // because a hex escape takes in every hex digit after it: "\x14" followed by "ftyp" would
  // swallow the f.
  const SniffCase cases[] = {
      {"empty body", "", "text/plain; charset=utf-8"},
      {"plain text", "hello, world\n", "text/plain; charset=utf-8"},
      {"verdict", "true\n", "text/plain; charset=utf-8"},
      {"json object", "{\"id\":\"a\",\"imgs\":[\"b.png\"]}\n", "text/plain; charset=utf-8"},
      {"tab, form feed and escape are text", "a\tb\fc\x1B[0m\r\n", "text/plain; charset=utf-8"},
      {"non-ASCII UTF-8 text", "caf\xC3\xA9 \xF0\x9F\x90\x86\n", "text/plain; charset=utf-8"},
      {"redirect note", "<a href=\"/captcha\">Moved Permanently</a>.\n\n",
       "text/html; charset=utf-8"},
      {"doctype in lower case", "<!doctype html><p>x", "text/html; charset=utf-8"},
      {"doctype in capitals", "<!DOCTYPE HTML>", "text/html; charset=utf-8"},
      {"whitespace before the tag", " \t\r\n\f<html>", "text/html; charset=utf-8"},
      {"comment", "<!-- x -->", "text/html; charset=utf-8"},
      {"tag name running on is not html", "<htmlx>", "text/plain; charset=utf-8"},
      {"tag without a terminating byte", "<html", "text/plain; charset=utf-8"},
      {"tag ended by a line feed", "<p\n", "text/plain; charset=utf-8"},
      {"xml", "  <?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"pdf", "%PDF-1.7", "application/pdf"},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
      {"utf-16be bom", "\xFE\xFF\0a"s, "text/plain; charset=utf-16be"},
      {"utf-16le bom",
       "\xFF\xFE"
       "a\0"s,
       "text/plain; charset=utf-16le"},
      {"utf-8 bom", "\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
      {"jpeg", "\xFF\xD8\xFF\xE0\0\x10JFIF\0"s, "image/jpeg"},
      {"png", "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "image/png"},
      {"gif87a", "GIF87a\x01\0"s, "image/gif"},
      {"gif89a", "GIF89a\x01\0"s, "image/gif"},
      {"bmp", "BM\x36\0\0\0"s, "image/bmp"},
      {"icon", "\0\0\x01\0\x01\0"s, "image/x-icon"},
      {"webp", "RIFF\x24\0\0\0WEBPVP8 "s, "image/webp"},
      {"wave", "RIFF\x24\0\0\0WAVEfmt "s, "audio/wave"},
      {"avi", "RIFF\x24\0\0\0AVI LIST"s, "video/avi"},
      {"aiff",
       "FORM\0\0\0\x10"
       "AIFFCOMM"s,
       "audio/aiff"},
      {"ogg", "OggS\0\x02"s, "application/ogg"},
      {"midi", "MThd\0\0\0\x06\0\x01"s, "audio/midi"},
      {"mp3 with id3", "ID3\x04\0\0"s, "audio/mpeg"},
      {"mp4 major brand",
       "\0\0\0\x14"
       "ftypmp42\0\0\0\0isom"s,
       "video/mp4"},
      {"mp4 compatible brand",
       "\0\0\0\x14"
       "ftypisom\0\0\0\0mp41"s,
       "video/mp4"},
      {"mp4 box longer than the data",
       "\0\0\0\x18"
       "ftypmp42\0\0\0\0isom"s,
       "application/octet-stream"},
      {"webm", "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm"s, "video/webm"},
      {"matroska is not webm", "\x1A\x45\xDF\xA3\x9F\x42\x82\x88matroska"s,
       "application/octet-stream"},
      {"ttf", "\0\x01\0\0\0\x0A"s, "font/ttf"},
      {"otf", "OTTO\0\x0A"s, "font/otf"},
      {"woff", "wOFF\0\x01"s, "font/woff"},
      {"woff2", "wOF2\0\x01"s, "font/woff2"},
      {"gzip", "\x1F\x8B\x08\0"s, "application/x-gzip"},
      {"zip", "PK\x03\x04\x14\0"s, "application/zip"},
      {"rar", "Rar!\x1A\x07\0\xCF"s, "application/x-rar-compressed"},
      {"unknown binary", "\x01\x02\x03", "application/octet-stream"},
      {"nul byte in text", "abc\0def"s, "application/octet-stream"},
      {"binary byte past 512 bytes", std::string(600, 'a') + '\0', "text/plain; charset=utf-8"},
      {"binary byte at 511", std::string(511, 'a') + '\x01', "application/octet-stream"},
      {"html tag cut at 512 bytes", std::string(507, ' ') + "<html>", "text/plain; charset=utf-8"},
  };
  for (const SniffCase& c : cases) {
    // Names the body in a failure message, since the bodies themselves are often unprintable.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sniffContentType(c.body), c.type);
  }
}

}  // namespace
}  // namespace tessaly
