// An owned libspng context, for decoders and encoders alike.
#ifndef TESSALY_ADAPTERS_SPNG_CONTEXT_H_
#define TESSALY_ADAPTERS_SPNG_CONTEXT_H_

#include <memory>

#include <spng.h>

namespace tessaly {

struct SpngContextDeleter {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using SpngContextPtr = std::unique_ptr<spng_ctx, SpngContextDeleter>;

}  // namespace tessaly

#endif  // TESSALY_ADAPTERS_SPNG_CONTEXT_H_
