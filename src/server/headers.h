// Header fields of a request or a response, kept in order.
#ifndef TESSALY_SERVER_HEADERS_H_
#define TESSALY_SERVER_HEADERS_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaly {

// Names compare without regard to ASCII letter case; values are kept as given.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  void add(std::string name, std::string value);
  // Replaces every field named `name` by one field with `value`.
  void set(std::string name, std::string value);
  void remove(std::string_view name);
  // The first value of `name`, or nullptr when there is none.
  const std::string* get(std::string_view name) const;
  bool has(std::string_view name) const { return get(name) != nullptr; }
  const std::vector<Field>& fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

// ASCII case-insensitive equality of two header names.
bool headerNameEqual(std::string_view a, std::string_view b);

}  // namespace tessaly

#endif  // TESSALY_SERVER_HEADERS_H_
