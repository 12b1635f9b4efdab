#pragma once

#include <array>

namespace marovek {

// Measured colour response of the DJ program's waveform and the fitted level correction.
inline constexpr int SER_POINTS = 546;

// Frequency of response point i: 15 Hz steps to 410 Hz, then 30 Hz steps to 15 980 Hz.
constexpr double serF(int i) { return i <= 26 ? 20.0 + 15.0 * i : 410.0 + 30.0 * (i - 26); }

// Response levels of the red, green and blue channels at serF(point); 100 is unity weight.
const std::array<std::array<double, SER_POINTS>, 3>& serResponse();

inline constexpr std::array<double, 3> SER_SLOPE = {6.25, 4.83, 4.6};
inline constexpr std::array<double, 29> SER_EDGES = {
    0,    55,   70,   88,   111,  140,  176,  222,  279,  352,   443,   559,   704,   887,  1118,
    1408, 1774, 2235, 2816, 3548, 4470, 5632, 7096, 8940, 11264, 14192, 17880, 22528, 30000};
inline constexpr std::array<double, 3> SER_CAP = {250.3, 179.9, 158.3};
inline constexpr std::array<double, 5> SER_KNOTS = {70, 100, 130, 160, 190};
inline constexpr double SER_CURVE2[3][17] = {
    {73.0763, 0.656973, -0.244608, 0.268524, 0.184491, 0.180101, -0.0576041, 0.189569, 0.0122221,
     -1.14594, 1.83486, 2.1275, -4.14644, 0.740136, -1.666, -0.14886, 0.336848},
    {95.7016, 0.736012, 0.109093, 0.409293, -0.142378, 0.0, 0.0, -0.0339546, -0.0673969, -0.828417,
     1.59581, 0.259518, -1.30118, 1.76089, -1.97311, 0.917389, -1.14433},
    {33.8263, 0.985008, 0.370126, 0.448194, -0.32787, 0.0, 0.0, -0.00155109, 0.0650757, -0.0326033,
     0.205099, -0.0300341, -0.921508, -0.0392633, 0.194584, 0.94182, -1.25244}};
inline constexpr double SER_CURVE[3][9] = {
    {-4.42468, 0.747877, -0.0592495, 0.323377, 0.276567, 0.142885, -0.296631, 0.138524, -0.0601853},
    {8.11048, 0.81257, 0.342322, 0.311316, -0.0655813, 0.0, 0.0, 0.00578245, 0.030492},
    {-11.2562, 1.0921, 0.340704, 0.466949, -0.250474, 0.0, 0.0, -0.00261697, 0.134771}};

}  // namespace marovek
