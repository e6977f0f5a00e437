#pragma once
// The version line every plug-in prints for "/<Name>/version" and for the
// unit command "version": the toolkit's name and the 40-hex-digit revision the
// plug-in was built from, then end of line with flush. No reply is sent.
#include <ostream>

namespace veltra::client {

void printVersion(std::ostream& out);

} // namespace veltra::client
