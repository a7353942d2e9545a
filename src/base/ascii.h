// ASCII-only letter-case helpers: the same result in every locale.
#ifndef TESSALY_BASE_ASCII_H_
#define TESSALY_BASE_ASCII_H_

#include <string>
#include <string_view>

namespace tessaly {

// `s` with every ASCII letter a-z in upper case; other bytes unchanged.
std::string asciiUpper(std::string_view s);

// `s` with its first byte in lower case when it is an ASCII letter A-Z, as
// error texts show system messages ("No such file" -> "no such file").
std::string lowerFirst(std::string s);

}  // namespace tessaly

#endif  // TESSALY_BASE_ASCII_H_
