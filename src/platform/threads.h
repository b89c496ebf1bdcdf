// Thread services beyond the C++ library.
#pragma once

namespace kestrune {

// Names the calling thread for debuggers and process listings (at most 15 characters).
void SetCurrentThreadName(const char* name);

}  // namespace kestrune
