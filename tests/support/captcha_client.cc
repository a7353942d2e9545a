// The captcha endpoints from a client's side, with replies parsed.
#include "support/captcha_client.h"

#include <regex>

#include "adapters/image_operations.h"
#include "adapters/jpeg_encoder.h"
#include "adapters/png_encoder.h"

namespace tessaly::testing {
namespace {

// Builds a two-category picture folder and plays a client against the captcha endpoints, telling
// the categories apart by picture width alone. The two widths link both halves:
// writeSizedCategories stores pictures of these widths, and solve reads them back from what the
// service hands out. make fetches and parses a captcha, solve turns its picture names into a
// selection, and postAnswer submits that selection. Requests are written out as raw HTTP text.
constexpr int kLeopardWidth = 40;
constexpr int kCatWidth = 20;

std::string leopardPng() {
  PngImage img{.width = kLeopardWidth, .height = 30, .colorType = SPNG_COLOR_TYPE_TRUECOLOR};
  img.samples.resize(size_t{img.width} * img.height * 3);
  // The cast wraps modulo 256, so sample 37 (37 * 7 = 259) becomes 3; the picture is patterned
  // rather than flat.
  for (size_t i = 0; i < img.samples.size(); ++i) img.samples[i] = static_cast<std::uint8_t>(i * 7);
  std::string out;
  (void)encodePng(img, out);
  return out;
}

std::string catJpeg() {
  Picture pic{.kind = Picture::Kind::kGray8, .width = kCatWidth, .height = 10};
  pic.pixels.assign(size_t(pic.width) * pic.height, 128);
  std::string out;
  (void)encodeJpeg(pic, [&](std::string_view b) {
    out.append(b);
    return true;
  });
  return out;
}

}  // namespace

void writeSizedCategories(const TempDir& dir, const std::string& rel) {
  dir.write(rel + "/leopard/spots.png", leopardPng());
  dir.write(rel + "/cat/grey.jpg", catJpeg());
}

HttpReply CaptchaClient::getCaptcha() const {
  return httpExchange(port_, "GET /captcha HTTP/1.1\r\nHost: t\r\n\r\n", timeout_);
}

HttpReply CaptchaClient::getPicture(const std::string& name) const {
  return httpExchange(port_, "GET /image/" + name + " HTTP/1.1\r\nHost: t\r\n\r\n", timeout_);
}

HttpReply CaptchaClient::postAnswer(const std::string& id,
                                    const std::vector<std::int64_t>& selection) const {
  std::string body = "{\"captchaid\":\"" + id + "\",\"selection\":[";
  for (size_t i = 0; i < selection.size(); ++i)
    body += (i ? "," : "") + std::to_string(selection[i]);
  body += "]}";
  return httpExchange(port_,
                      "POST /answer HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body,
                      timeout_);
}

std::optional<ServedCaptcha> CaptchaClient::parse(const HttpReply& reply) {
  static const std::regex shape(
      R"re(\{"id":"([0-9a-f-]{36})","imgs":\[((?:"[0-9a-f-]{36}\.png",?){6,16})\],"question":"leopard","date":""(?:,"pow":\{"salt":"[0-9a-f]+","bits":\d+\})?(?:,"earliestAnswerMs":\d+)?(?:,"expiresIn":\d+)?\}\n)re");
  static const std::regex name(R"re("([0-9a-f-]{36}\.png)")re");
  std::smatch m;
  if (reply.status != 200 || !std::regex_match(reply.body, m, shape)) return std::nullopt;
  ServedCaptcha c{.id = m[1]};
  const std::string list = m[2];
  for (auto it = std::sregex_iterator(list.begin(), list.end(), name); it != std::sregex_iterator();
       ++it) {
    c.pictures.push_back((*it)[1]);
  }
  return c;
}

std::optional<ServedCaptcha> CaptchaClient::make() const { return parse(getCaptcha()); }

// Entry i of the result belongs to picture i of the captcha. One unusable picture voids the whole
// selection, so callers never see a partial one. The names end in .png, yet the bytes are decoded
// as JPEG.
std::optional<std::vector<std::int64_t>> CaptchaClient::solve(const ServedCaptcha& c) const {
  std::vector<std::int64_t> selection;
  for (const std::string& name : c.pictures) {
    HttpReply r = getPicture(name);
    if (r.status != 200) return std::nullopt;
    std::optional<DecodeResult> picture = dataToImage(r.body, "jpg");
    if (!picture || picture->error) return std::nullopt;
    const int width = picture->picture.width;
    if (width != kLeopardWidth && width != kCatWidth) return std::nullopt;
    selection.push_back(width == kLeopardWidth ? 1 : 0);
  }
  return selection;
}

std::vector<std::int64_t> wrongAnswer(std::vector<std::int64_t> selection) {
  // Flips 1 to 0 and 0 to 1; an empty selection comes back unchanged.
  if (!selection.empty()) selection[0] = 1 - selection[0];
  return selection;
}

}  // namespace tessaly::testing
