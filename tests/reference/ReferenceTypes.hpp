#pragma once
// The matrix and index types of the reference forms, under the names the
// production code gives them.
#include "algorithm/Types.hpp"

namespace veltra::reference {

using algorithm::ComplexRowMatrix;
using algorithm::Index;
using algorithm::RealMatrix;
using algorithm::RealRowMatrix;

} // namespace veltra::reference
