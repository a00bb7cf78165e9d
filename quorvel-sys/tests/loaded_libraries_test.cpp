#include "quorvel/sys/loaded_libraries.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

namespace quorvel::sys {
namespace {

// A library of the C library's package that nothing of the tree links.
constexpr const char* UNUSED_LIBRARY = "libanl.so.1";

bool library_mapped(const char* library) {
  void* handle = ::dlopen(library, RTLD_LAZY | RTLD_NOLOAD);
  if (handle != nullptr) {
    ::dlclose(handle);
  }
  return handle != nullptr;
}

TEST(LoadedLibraries, ALibraryOpenedBeforeStaysMappedOnceItsOpenerClosesIt) {
  if (library_mapped(UNUSED_LIBRARY)) {
    GTEST_SKIP() << UNUSED_LIBRARY << " is loaded from the start here";
  }
  // Without the call the close unloads it, so that the check below sees the call's doing.
  void* first = ::dlopen(UNUSED_LIBRARY, RTLD_LAZY);
  ASSERT_NE(first, nullptr) << ::dlerror();
  ::dlclose(first);
  ASSERT_FALSE(library_mapped(UNUSED_LIBRARY));

  void* opened = ::dlopen(UNUSED_LIBRARY, RTLD_LAZY);
  ASSERT_NE(opened, nullptr) << ::dlerror();
  keep_loaded_libraries();
  ::dlclose(opened);
  EXPECT_TRUE(library_mapped(UNUSED_LIBRARY));
}

} // namespace
} // namespace quorvel::sys
