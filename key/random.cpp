// The library's rand48 engines, seeded once per process from the time and the process id.
#include "key/random.h"

#include <time.h>
#include <unistd.h>

#include <boost/random/linear_congruential.hpp>
#include <boost/random/uniform_int_distribution.hpp>
#include <boost/random/uniform_real_distribution.hpp>

namespace velmora {
namespace random {

namespace {

// rand48 is the drand48 engine: state (seed << 16) | 0x330E, multiplier 0x5DEECE66D,
// increment 0xB, modulus 2^48.
boost::random::rand48& integerEngine() {
    static boost::random::rand48 engine(process_seed());
    return engine;
}

boost::random::rand48& realEngine() {
    static boost::random::rand48 engine(process_seed());
    return engine;
}

}  // namespace

std::uint32_t process_seed() {
    static const std::uint32_t seed =
        static_cast<std::uint32_t>(::time(nullptr)) + static_cast<std::uint32_t>(::getpid());
    return seed;
}

unsigned make_random(unsigned n) {
    return boost::random::uniform_int_distribution<unsigned>(0, n - 1)(integerEngine());
}

double make_random_real() {
    return boost::random::uniform_real_distribution<double>(0.0, 1.0)(realEngine());
}

}  // namespace random
}  // namespace velmora
