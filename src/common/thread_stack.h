// Stack size of the threads the process starts. Documents from outside may be nested up to the
// readers' depth limit (10,000 levels), and the JSON library copies, compares and destroys
// values recursively: a sanitizer build needs about 20 MB of stack for that depth. Threads
// therefore get kThreadStackBytes of stack; the memory is reserved, not used, until touched.
#pragma once

#include <cstddef>

namespace enactor {

inline constexpr std::size_t kThreadStackBytes = std::size_t{64} << 20;

// Makes `bytes` the stack size of every thread started from now on (std::thread included).
// Call it at the start of main, before any thread exists. False when the system refuses.
bool SetThreadStackSize(std::size_t bytes = kThreadStackBytes);

}  // namespace enactor
