#include "clients/graphgrain/StandardRand.hpp"

namespace veltra::client::graphgrain {

namespace {
// Constant-initialised (constexpr constructor, trivial destructor): it exists
// before any code runs, so no call ever passes through an initialisation guard.
LockFreeRand gSequence;
} // namespace

int standardRand() { return gSequence.next(); }

void restartStandardRand() { gSequence.restart(); }

} // namespace veltra::client::graphgrain
