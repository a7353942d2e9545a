// Making each serve of a picture differ from the others while it looks the same.
#ifndef TESSALY_CAPTCHA_PERTURB_H_
#define TESSALY_CAPTCHA_PERTURB_H_

#include <memory>
#include <random>

#include "adapters/picture.h"

namespace tessaly {

// A source over `decoded` (which must outlive it) that makes each serve of a
// picture differ, row by row as the encoder asks for rows: it crops 0 to 4
// pixels off the right and the bottom edge (only of sides longer than 16
// pixels) and adds to every sample a faint noise of -2 to +2 levels, all
// drawn from `random`. What a viewer sees stays the same; bytes, pixels and
// any exact hash of them change.
std::unique_ptr<RowSource> perturbRows(RowSource& decoded, std::mt19937_64& random);

}  // namespace tessaly

#endif  // TESSALY_CAPTCHA_PERTURB_H_
