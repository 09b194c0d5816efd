// What every thread the program starts does first: take its name and an alternate
// signal stack, so that a fault on it (a stack overflow too) still reaches the crash
// handler, which runs on that stack.
//
//   std::thread([] { os::prepare_thread("shell-lookup"); ... });
#pragma once

#include <string_view>

namespace korvik::os {

// Names the calling thread (the first 15 bytes, as Linux keeps them) and gives it an
// alternate signal stack, freed when the thread ends.
void prepare_thread(std::string_view name);
// The alternate signal stack alone, for the main thread; a stack already set is kept.
void ensure_signal_stack();

}  // namespace korvik::os
