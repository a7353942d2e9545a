// Making each serve of a picture differ from the others while it looks the same.
#ifndef TESSALY_CAPTCHA_PERTURB_H_
#define TESSALY_CAPTCHA_PERTURB_H_

#include <random>

#include "adapters/picture.h"

namespace tessaly {

// Crops 0 to 4 pixels off the right and the bottom edge (only of sides
// longer than 16 pixels) and adds to every sample a faint noise of -2 to +2
// levels, all drawn from `random`. What a viewer
// sees stays the same; bytes, pixels and any exact hash of them change.
void perturbPicture(Picture& picture, std::mt19937_64& random);

}  // namespace tessaly

#endif  // TESSALY_CAPTCHA_PERTURB_H_
