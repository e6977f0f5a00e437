#pragma once
// Reading parameter values into a set, one parameter after the other in
// declared order, each taking as many arguments as its descriptor's slots.
// Reading only stores values; correcting them is the constraining step.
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

// Per parameter: when no argument is left, prints
// "WARNING: <pluginName> received fewer parameters than expected\n" to `out`
// and stores the default (none for a buffer); otherwise reads by kind:
// Long/Enum an integer (fallback 0), Float a float (fallback 0), Buffer an
// integer (fallback -1) handed to `bind`, FFTSettings up to three integers
// (fallback 0, missing ones 0 without a warning, change tracking kept).
// Arguments after the last parameter are left in the source.
//
// Allocation-free unless `bind` allocates or a warning is printed; fit for
// the audio thread when the source holds enough arguments.
void readParameters(ParameterSet& set, ArgumentSource& args, BufferBinder bind, std::ostream& out,
                    std::string_view pluginName);

// The control-count check of a query unit: fewer controls than the
// descriptors' slots, or a parameter cut short, is an error.
Result checkControlCount(const DescriptorSet& descriptors, std::int64_t controlCount);

} // namespace veltra::client
