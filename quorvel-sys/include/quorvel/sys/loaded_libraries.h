#pragma once
// Keeping the shared libraries that a program has loaded in memory to its end.

namespace quorvel::sys {

// Keeps every shared library loaded at this moment mapped until the process ends, even once the
// code that loaded it closes it again. A sanitizer build's leak check runs at the very end and
// takes what the mapped libraries' globals point to as still in use: what a library keeps for
// itself to the end (an OpenGL driver, which its loader closes with the window's display) would
// otherwise look leaked, from code that has no name any more. Nothing happens for a library that
// cannot be kept.
void keep_loaded_libraries();

} // namespace quorvel::sys
