// Read-only bytes shared by reference count between their maker and everything that sends them.
#ifndef TESSALY_BASE_SHARED_BYTES_H_
#define TESSALY_BASE_SHARED_BYTES_H_

#include <memory>
#include <string>

namespace tessaly {

// Never changed once made: a cache and any number of replies may hold the
// same bytes at once, and the last holder frees them.
using SharedBytes = std::shared_ptr<const std::string>;

}  // namespace tessaly

#endif  // TESSALY_BASE_SHARED_BYTES_H_
