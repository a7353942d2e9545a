// Reading an application/x-www-form-urlencoded body, as HTML forms and verify libraries post it.
#ifndef TESSALY_HTTP_FORM_BODY_H_
#define TESSALY_HTTP_FORM_BODY_H_

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tessaly {

// A field to read: its name and where its value goes.
struct FormField {
  std::string_view key;
  std::string* text = nullptr;
};

// Reads the "name=value" pairs of `body`, separated by "&", with "+" read
// as a space and "%XX" as its byte, into the fields of `fields` whose key
// the decoded name equals; the first pair of a name counts, others and
// unknown names are skipped, and a pair without "=" has an empty value.
// Each value is decoded straight into its field, so that no other copy of
// it (a secret's) is left behind. Fails, naming neither name nor value,
// when a "%" is not followed by two hexadecimal digits.
Error readFormBody(std::string_view body, std::span<const FormField> fields);

// The value of `name` in the query of the request target `target`
// ("/audio?lang=de": "de"), decoded as readFormBody decodes a body: the
// first pair of the name counts. Empty without one, and for a query that
// does not decode.
std::string queryField(std::string_view target, std::string_view name);

}  // namespace tessaly

#endif  // TESSALY_HTTP_FORM_BODY_H_
