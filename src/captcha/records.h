// The stored record kinds and the answer a client posts.
#ifndef TESSALY_CAPTCHA_RECORDS_H_
#define TESSALY_CAPTCHA_RECORDS_H_

#include <cstdint>
#include <string>
#include <vector>

namespace tessaly {

// A captcha as handed out; also the body of the captcha endpoint.
struct Captcha {
  std::string Id;
  std::vector<std::string> Imgs;  // public names, in picture order
  std::string Question;
  std::string Date;  // never set
};

// The solution of one captcha.
struct CaptchaSol {
  std::string Id;
  std::vector<std::string> Imgs;          // file names inside their category folders
  std::vector<std::string> ImgsSolution;  // category names, in picture order
  std::string Question;
  std::string Date;
};

// One picture of a captcha: its public name and its place in the image folder.
struct ImgFakePath {
  std::string CaptchaId;
  std::string Real;  // category "/" file name
  std::string Fake;  // public name: a UUID followed by ".png"
};

// A client's answer: the captcha's identifier and one entry per picture.
struct CaptchaAnswer {
  std::string CaptchaId;
  std::vector<std::int64_t> Selection;
};

}  // namespace tessaly

#endif  // TESSALY_CAPTCHA_RECORDS_H_
