// The number of descriptors a program may hold open.
#pragma once

#include <cstddef>

namespace marovek {

// Raises this process's soft limit of open descriptors to its hard limit: the soft limit a
// session hands out is often far below what the hard limit allows, and every connection, pipe
// and watched file takes one. Returns the soft limit in force afterwards.
size_t raiseDescriptorLimit();

}  // namespace marovek
