// The random numbers of the library (update times spread over the day, staged file names).
#pragma once

#include <cstdint>

namespace velmora {
namespace random {

// A uniformly distributed integer in [0, n-1], from a drand48-kind engine seeded once per
// process with the time plus the process id. Used to spread update times over the day.
unsigned make_random(unsigned n);
// A uniformly distributed double in [0, 1) from a second engine with the same seed.
double make_random_real();

// The seed the engines start from: the 32-bit sum of the time in seconds and the process id.
std::uint32_t process_seed();

}  // namespace random
}  // namespace velmora
