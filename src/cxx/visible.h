// The first header of every source of libkez++ (the build puts it there with
// -include): the C++ layer's header-only statuses are made visible here,
// before anything else includes them, so
// that the error category the library puts in the codes it returns is the
// program's own (std::error_code compares categories by address). Every
// other inline definition of the headers stays hidden.
#pragma once

#pragma GCC visibility push(default)
#include "kez/status.hpp"
#pragma GCC visibility pop
