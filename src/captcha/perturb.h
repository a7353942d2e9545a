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

// The limits of the strong change, each drawn uniformly per serve. Of each
// pair of opposite edges one is cut by half kStrongMaxCrop to all of it and
// the other by up to a third of it; the turn is a third of
// kStrongMaxDegrees to all of it, either way.
inline constexpr double kStrongMaxCrop = 0.15;  // of a side
inline constexpr double kStrongMaxDegrees = 8.0;
inline constexpr double kStrongMinScale = 0.85;  // output size against the crop
inline constexpr double kStrongMaxScale = 1.15;
inline constexpr double kStrongMaxAspect = 0.08;      // width stretched against height
inline constexpr double kStrongMaxBrightness = 0.15;  // of full scale, added
inline constexpr double kStrongMaxContrast = 0.25;    // about mid-grey
inline constexpr double kStrongMaxGain = 0.22;        // each of red, green and blue
inline constexpr double kStrongMaxHueDegrees = 30.0;  // a turn of the colours about grey
inline constexpr double kStrongMaxShading = 0.25;     // of full scale, from edge to edge
inline constexpr double kStrongMaxWave = 0.12;        // of full scale, each of two waves
inline constexpr int kStrongNoiseLevels = 7;          // at most, either way, triangular

// A change a person still sees through but a picture's hashes do not: a
// mirror (half the serves), a crop of up to kStrongMaxCrop at each edge, a
// rotation and a rescale (the crop narrowed where the turned window would
// leave the picture, so no edge is made up), then brightness, contrast,
// per-channel gain and hue, and a noise of up to kStrongNoiseLevels, all
// drawn from `random`, and an uneven light over it (a slope and two soft
// waves of about a cycle each). The rows come as asked for, sampled bilinearly from
// `picture` (which must outlive the source); the output's sides are at
// least 1 and, with `maxSide` above 0, at most maxSide. Grey stays grey
// (brightness, contrast, one gain, noise).
std::unique_ptr<RowSource> strongPerturbRows(const Picture& picture, std::mt19937_64& random,
                                             int maxSide = 0);

}  // namespace tessaly

#endif  // TESSALY_CAPTCHA_PERTURB_H_
