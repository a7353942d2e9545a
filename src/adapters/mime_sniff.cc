// Content-Type detection by the signature tables of the WHATWG MIME Sniffing standard.
#include "adapters/mime_sniff.h"

#include <cstddef>
#include <cstdint>

#include "base/ascii.h"

namespace tessaly {

namespace {

constexpr char kHtml[] = "text/html; charset=utf-8";
constexpr char kPlainText[] = "text/plain; charset=utf-8";

// One row of a signature table. A zero byte in `mask` makes that position a
// wildcard; an empty mask means every byte must be equal.
struct Signature {
  std::string_view pattern;
  std::string_view mask;
  bool skip_whitespace;
  const char* type;
};

bool isWhitespaceByte(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

std::string_view skipWhitespace(std::string_view data) {
  std::size_t i = 0;
  while (i < data.size() && isWhitespaceByte(static_cast<unsigned char>(data[i]))) ++i;
  return data.substr(i);
}

bool matches(std::string_view data, const Signature& sig) {
  if (sig.skip_whitespace) data = skipWhitespace(data);
  if (data.size() < sig.pattern.size()) return false;
  for (std::size_t i = 0; i < sig.pattern.size(); ++i) {
    auto mask = static_cast<unsigned char>(sig.mask.empty() ? '\xFF' : sig.mask[i]);
    auto byte = static_cast<unsigned char>(data[i]);
    if ((byte & mask) != static_cast<unsigned char>(sig.pattern[i])) return false;
  }
  return true;
}

// The HTML signatures: an upper-case pattern matched without regard to ASCII
// letter case after leading whitespace, and only when a tag-terminating byte
// (blank or ">") follows, so "<htmlx" is not taken for "<html".
constexpr std::string_view kHtmlPatterns[] = {"<!DOCTYPE HTML",
                                              "<HTML",
                                              "<HEAD",
                                              "<SCRIPT",
                                              "<IFRAME",
                                              "<H1",
                                              "<DIV",
                                              "<FONT",
                                              "<TABLE",
                                              "<A",
                                              "<STYLE",
                                              "<TITLE",
                                              "<B",
                                              "<BODY",
                                              "<BR",
                                              "<P",
                                              "<!--"};

bool matchesHtml(std::string_view data, std::string_view pattern) {
  data = skipWhitespace(data);
  if (data.size() <= pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (asciiUpper(data[i]) != pattern[i]) return false;
  }
  char terminator = data[pattern.size()];
  return terminator == ' ' || terminator == '>';
}

using namespace std::string_view_literals;

// The remaining tables in the standard's order: XML and PDF, PostScript and
// byte order marks, images, audio and video, fonts, archives.
constexpr Signature kSignatures[] = {
    {"<?xml", "", true, "text/xml; charset=utf-8"},
    {"%PDF-", "", false, "application/pdf"},
    {"%!PS-Adobe-", "", false, "application/postscript"},
    {"\xFE\xFF\0\0"sv, "\xFF\xFF\0\0"sv, false, "text/plain; charset=utf-16be"},
    {"\xFF\xFE\0\0"sv, "\xFF\xFF\0\0"sv, false, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF\0"sv, "\xFF\xFF\xFF\0"sv, false, "text/plain; charset=utf-8"},
    {"\0\0\x01\0"sv, "", false, "image/x-icon"},
    {"\0\0\x02\0"sv, "", false, "image/x-icon"},
    {"BM", "", false, "image/bmp"},
    {"GIF87a", "", false, "image/gif"},
    {"GIF89a", "", false, "image/gif"},
    {"RIFF\0\0\0\0WEBPVP"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF\xFF\xFF"sv, false,
     "image/webp"},
    {"\x89PNG\r\n\x1A\n", "", false, "image/png"},
    {"\xFF\xD8\xFF", "", false, "image/jpeg"},
    {"FORM\0\0\0\0AIFF"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, false, "audio/aiff"},
    {"ID3", "", false, "audio/mpeg"},
    {"OggS\0"sv, "", false, "application/ogg"},
    {"MThd\0\0\0\x06"sv, "", false, "audio/midi"},
    {"RIFF\0\0\0\0AVI "sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, false, "video/avi"},
    {"RIFF\0\0\0\0WAVE"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, false, "audio/wave"},
};

constexpr Signature kFontsAndArchives[] = {
    {"\0\x01\0\0"sv, "", false, "font/ttf"},
    {"OTTO", "", false, "font/otf"},
    {"wOFF", "", false, "font/woff"},
    {"wOF2", "", false, "font/woff2"},
    {"\x1F\x8B\x08", "", false, "application/x-gzip"},
    {"PK\x03\x04", "", false, "application/zip"},
    {"Rar!\x1A\x07\0"sv, "", false, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\0"sv, "", false, "application/x-rar-compressed"},
};

std::uint32_t bigEndian32(std::string_view data) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(data[0])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(data[1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(data[2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(data[3]));
}

// An ISO base media file whose first box is "ftyp" naming an "mp4" brand,
// either as the major brand or among the compatible brands inside the box.
bool isMp4(std::string_view data) {
  if (data.size() < 12) return false;
  std::uint32_t box_size = bigEndian32(data);
  if (data.size() < box_size || box_size % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  if (data.substr(8, 3) == "mp4") return true;
  for (std::size_t at = 16; at + 3 <= box_size; at += 4) {
    if (data.substr(at, 3) == "mp4") return true;
  }
  return false;
}

// An EBML header whose DocType element (id 42 82), found in its first 38
// bytes, holds "webm".
bool isWebm(std::string_view data) {
  if (data.size() < 4 || data.substr(0, 4) != "\x1A\x45\xDF\xA3") return false;
  for (std::size_t at = 4; at + 1 < data.size() && at < 38; ++at) {
    if (data[at] != '\x42' || data[at + 1] != '\x82') continue;
    std::size_t size_at = at + 2;
    if (size_at >= data.size()) return false;
    // The element's size is a variable-length integer whose length is given
    // by the position of the first set bit of its first byte.
    std::size_t size_length = 1;
    unsigned char mask = 0x80;
    while (size_length < 8 && (static_cast<unsigned char>(data[size_at]) & mask) == 0) {
      mask >>= 1;
      ++size_length;
    }
    std::size_t value_at = size_at + size_length;
    if (value_at >= data.size()) return false;
    if (data.substr(value_at, 4) == "webm") return true;
  }
  return false;
}

bool isBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

std::string sniffContentType(std::string_view data) {
  data = data.substr(0, kSniffLength);
  for (std::string_view pattern : kHtmlPatterns) {
    if (matchesHtml(data, pattern)) return kHtml;
  }
  for (const Signature& sig : kSignatures) {
    if (matches(data, sig)) return sig.type;
  }
  if (isMp4(data)) return "video/mp4";
  if (isWebm(data)) return "video/webm";
  for (const Signature& sig : kFontsAndArchives) {
    if (matches(data, sig)) return sig.type;
  }
  for (char c : data) {
    if (isBinaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  return kPlainText;
}

}  // namespace tessaly
