/*
 * Compiles LibraryClass's bundle anchor into this library, whose bundle it identifies.
 */
#include "tests/platform/anchor_library/library_class.h"

BUNDLE_ANCHOR_DEFINE(LibraryClass)
