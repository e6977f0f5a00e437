/*
 * Fills a ParameterSet from a sequential argument source, and separately checks whether a control
 * count covers the slots a descriptor set needs. Reading consumes arguments in descriptor order,
 * so that order decides which argument reaches which parameter.
 */
#include "parameters/ArgumentParsing.hpp"

namespace veltra::client {

void readParameters(ParameterSet& set, ArgumentSource& args, BufferBinder bind, std::ostream& out,
                    std::string_view pluginName) {
  for (Index i = 0; i < set.size(); ++i) {
    const ParameterDescriptor& d = set.descriptor(i);
    // Tested again for each parameter, so the warning appears once per missing one; parameters
    // already read keep their values and the rest get defaults.
    if (args.exhausted()) {
      out << "WARNING: " << pluginName << " received fewer parameters than expected\n";
      switch (d.kind) {
      case ParamKind::Long: set.setLong(i, d.defaultInteger); break;
      case ParamKind::Enum: set.setEnum(i, d.defaultInteger); break;
      case ParamKind::Float: set.setFloat(i, d.defaultFloat); break;
      case ParamKind::Buffer: set.bufferSlot(i).reset(); break;
      case ParamKind::FFTSettings:
        set.setFFT(i, d.defaultFFT.windowSize, d.defaultFFT.hopSize, d.defaultFFT.fftSize);
        break;
      }
      continue;
    }
    switch (d.kind) {
    case ParamKind::Long: set.setLong(i, args.readInteger(0)); break;
    case ParamKind::Enum: set.setEnum(i, args.readInteger(0)); break;
    case ParamKind::Float: set.setFloat(i, args.readFloat(0.0)); break;
    case ParamKind::Buffer: bind(args.readInteger(-1), set.bufferSlot(i)); break;
    case ParamKind::FFTSettings: {
      std::int64_t numbers[3] = {0, 0, 0};
      for (std::int64_t& n : numbers) {
        // A list that ends inside the triple leaves the remaining numbers at 0, not at the
        // descriptor's defaults, and without a warning here: a lone 1024 gives 1024, 0, 0.
        if (args.exhausted()) break;
        n = args.readInteger(0);
      }
      set.setFFT(i, numbers[0], numbers[1], numbers[2]);
      break;
    }
    }
  }
}

Result checkControlCount(const DescriptorSet& descriptors, std::int64_t controlCount) {
  const Index slots = descriptors.slotCount();
  // Only a shortfall fails here; surplus controls pass.
  if (controlCount < slots) {
    return Result().append(Result::Status::Error, "Fewer parameters than exepected. Got ", controlCount,
                           "expect at least", slots);
  }
  // Counts down the controls still unassigned: 5 controls against slots of 1, 1 and 3 leave 4, 3,
  // then 0.
  std::int64_t left = controlCount;
  for (const ParameterDescriptor& d : descriptors) {
    if (left <= 0) break;
    if (left < d.slots) return Result().append(Result::Status::Error, "Ran out of arguments at ", d.name);
    left -= d.slots;
  }
  return {};
}

} // namespace veltra::client
