// Pictures made smaller row by row, each new pixel the average of the area it covers.
#ifndef TESSALY_ADAPTERS_RESAMPLE_H_
#define TESSALY_ADAPTERS_RESAMPLE_H_

#include <memory>

#include "adapters/picture.h"

namespace tessaly {

struct PictureSize {
  int width = 0, height = 0;
  friend bool operator==(const PictureSize&, const PictureSize&) = default;
};

// The size of a `width` x `height` picture scaled so that neither side
// exceeds `maxSide`, keeping its shape (each side rounded, at least 1); the
// size itself when it fits already or `maxSide` is 0 or less.
PictureSize fitWithin(int width, int height, int maxSide);

// The rows of `inner` scaled down to `size`, no larger than inner's on
// either side, by area averaging: each output sample is the mean of the
// input samples under it, partly covered ones by the share they cover.
// Reads inner's rows once, in order, all of them by the last output row,
// holding one row of sums; inner's errors pass through.
std::unique_ptr<RowSource> areaScaledRows(std::unique_ptr<RowSource> inner, PictureSize size);

}  // namespace tessaly

#endif  // TESSALY_ADAPTERS_RESAMPLE_H_
