// The stored record kinds and their one table of document keys.
#ifndef TESSALY_STORE_RECORDS_H_
#define TESSALY_STORE_RECORDS_H_

#include <concepts>
#include <string>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "store/document.h"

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

// An audio captcha: the digits it speaks, the public name of its recording
// and the language it is spoken in.
struct AudioCaptcha {
  std::string Id;
  std::string Digits;  // the answer, decimal digits only
  std::string Audio;   // public name: a UUID followed by ".wav"
  std::string Lang;    // a tag of the spoken languages' table; "" (older records): English
};

// `R` is `Record`, const or not.
template <typename R, typename Record>
concept RecordOf = std::same_as<std::remove_const_t<R>, Record>;

// Each record's fields in stored order under their document keys: the one
// table that both directions of the conversion below follow. `v` gets
// text(key, field) and list(key, field) calls.
template <RecordOf<Captcha> R, typename Visitor>
void visitFields(R& r, Visitor& v) {
  v.text("id", r.Id);
  v.list("imgs", r.Imgs);
  v.text("question", r.Question);
  v.text("date", r.Date);
}

template <RecordOf<CaptchaSol> R, typename Visitor>
void visitFields(R& r, Visitor& v) {
  v.text("id", r.Id);
  v.list("imgs", r.Imgs);
  v.list("imgssolution", r.ImgsSolution);
  v.text("question", r.Question);
  v.text("date", r.Date);
}

template <RecordOf<ImgFakePath> R, typename Visitor>
void visitFields(R& r, Visitor& v) {
  v.text("captchaid", r.CaptchaId);
  v.text("real", r.Real);
  v.text("fake", r.Fake);
}

template <RecordOf<AudioCaptcha> R, typename Visitor>
void visitFields(R& r, Visitor& v) {
  v.text("id", r.Id);
  v.text("digits", r.Digits);
  v.text("audio", r.Audio);
  v.text("lang", r.Lang);
}

// The stored form: every field in order, an empty text as "", an empty
// list as an empty list; nothing else.
template <typename Record>
Document toDocument(const Record& r);

// Fills `r` from a document by the same keys; other elements are skipped
// and a missing key leaves its field as it was. An element of the wrong
// type leaves its field as it was and is reported; a null is skipped.
template <typename Record>
Error fromDocument(const Document& doc, Record& r);

}  // namespace tessaly

#endif  // TESSALY_STORE_RECORDS_H_
