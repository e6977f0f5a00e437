#pragma once
// Reading parameter values into a set, one parameter after the other in
// declared order, each taking as many arguments as its descriptor's slots.
// Reading only stores values; correcting them is the constraining step. An
// argument that is not a number is read as its fallback like any other odd
// value, and the reading says so, for the caller to warn.
#include "parameters/ArgumentSource.hpp"
#include "parameters/FunctionRef.hpp"
#include "parameters/ParameterSet.hpp"
#include "parameters/Result.hpp"

#include <cstdint>
#include <memory>
#include <ostream>
#include <string_view>

namespace veltra::client {

// Binds a buffer number read for a Buffer parameter, updating the slot in
// place (keeping its adaptor when the number designates the same buffer).
using BufferBinder = FunctionRef<void(std::int64_t number, std::shared_ptr<BufferAdaptor>& slot)>;

// The arguments of one reading that were not numbers (a string, a blob, a
// 64-bit integer, ...) and so were read as their fallback.
struct NonNumbers {
  Index count = 0;
  // The first of them: its parameter's key, what it was, and the value
  // taken instead.
  const char* name = nullptr;
  const char* what = nullptr;
  bool buffer = false; // read as no buffer, otherwise as 0
};

// Per parameter: when no argument is left, prints
// "WARNING: <pluginName> received fewer parameters than expected\n" to `out`
// and stores the default (none for a buffer); otherwise reads by kind:
// Long/Enum an integer (fallback 0), Float a float (fallback 0), Buffer an
// integer (fallback -1) handed to `bind`, FFTSettings up to three integers
// (fallback 0, missing ones 0 without a warning, change tracking kept).
// Arguments after the last parameter are left in the source. Returns the
// arguments that were not numbers.
//
// Allocation-free unless `bind` allocates or a warning is printed; fit for
// the audio thread when the source holds enough arguments.
NonNumbers readParameters(ParameterSet& set, ArgumentSource& args, BufferBinder bind, std::ostream& out,
                          std::string_view pluginName);

// At a verbosity above 0, one line for all of them, naming the first:
// "WARNING: <pluginName> - <key> value is a string, not an int32 or a float:
// read as 0" ("as no buffer" for a buffer), then "; <n> more values are not
// numbers either" when there were more. Nothing when there were none.
// Allocation-free.
void printNonNumbers(std::ostream& out, std::string_view pluginName, int verbosity, const NonNumbers& nonNumbers);

// The control-count check of a query unit: fewer controls than the
// descriptors' slots, or a parameter cut short, is an error.
Result checkControlCount(const DescriptorSet& descriptors, std::int64_t controlCount);

} // namespace veltra::client
