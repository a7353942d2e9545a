// Making each serve of a picture differ from the others while it looks the same.
#ifndef TESSALY_CAPTCHA_PERTURB_H_
#define TESSALY_CAPTCHA_PERTURB_H_

#include <random>

#include "adapters/picture.h"

namespace tessaly {

// Crops 0 to 2 pixels off each edge (only of sides longer than 16 pixels,
// so that width and height shrink by at most 4) and adds to every sample a
// faint noise of -2 to +2 levels, all drawn from `random`. What a viewer
// sees stays the same; bytes, pixels and any exact hash of them change.
void perturbPicture(Picture& picture, std::mt19937_64& random);

}  // namespace tessaly

#endif  // TESSALY_CAPTCHA_PERTURB_H_
