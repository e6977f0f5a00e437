/*
 * Moves arguments one by one from a source into a parameter set, following the descriptors' order,
 * and keeps a tally of those that were not numbers. readParameters builds that tally and
 * printNonNumbers later turns it into a single line, so reading and warning can happen at
 * different moments. checkControlCount reads no argument: it compares slot totals with a count.
 */
#include "parameters/ArgumentParsing.hpp"

namespace veltra::client {

namespace {

// Counts the last reading of `args` if it met something other than a number.
void noteNonNumber(NonNumbers& nonNumbers, const ArgumentSource& args, const ParameterDescriptor& d) {
  // Describes the latest reading only, so this must run after each read and before the next.
  const char* what = args.lastNonNumber();
  if (!what) return;
  // Only the first non-number sees a count of 0 and fills in the details; later ones just add to
  // the count.
  if (nonNumbers.count++ == 0) {
    nonNumbers.name = d.name;
    nonNumbers.what = what;
    nonNumbers.buffer = d.kind == ParamKind::Buffer;
  }
}

} // namespace

NonNumbers readParameters(ParameterSet& set, ArgumentSource& args, BufferBinder bind, std::ostream& out,
                          std::string_view pluginName) {
  NonNumbers nonNumbers;
  for (Index i = 0; i < set.size(); ++i) {
    const ParameterDescriptor& d = set.descriptor(i);
    // Tested per parameter, so a source that runs dry warns once for each parameter still unread.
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
      // A source ending midway leaves the rest at 0: arguments 1024 and 512 alone store 1024, 512,
      // 0.
      for (std::int64_t& n : numbers) {
        if (args.exhausted()) break;
        n = args.readInteger(0);
        noteNonNumber(nonNumbers, args, d);
      }
      set.setFFT(i, numbers[0], numbers[1], numbers[2]);
      // Skips the shared note below, which would count a non-number in the last reading twice.
      continue;
    }
    }
    noteNonNumber(nonNumbers, args, d);
  }
  return nonNumbers;
}

void printNonNumbers(std::ostream& out, std::string_view pluginName, int verbosity, const NonNumbers& nonNumbers) {
  if (nonNumbers.count == 0 || verbosity <= 0) return;
  out << "WARNING: " << pluginName << " - " << nonNumbers.name << " value is " << nonNumbers.what
      << ", not an int32 or a float: read as " << (nonNumbers.buffer ? "no buffer" : "0");
  if (nonNumbers.count == 2) out << "; 1 more value is not a number either";
  // The first is already named, so a count of 4 prints 3 more.
  if (nonNumbers.count > 2) out << "; " << nonNumbers.count - 1 << " more values are not numbers either";
  out << '\n';
}

Result checkControlCount(const DescriptorSet& descriptors, std::int64_t controlCount) {
  const Index slots = descriptors.slotCount();
  // A Long and an FFTSettings need 1 + 3 = 4 slots, so 3 controls fail here; surplus controls
  // pass.
  if (controlCount < slots) {
    return Result().append(Result::Status::Error, "Fewer parameters than exepected. Got ", controlCount,
                           "expect at least", slots);
  }
  std::int64_t left = controlCount;
  for (const ParameterDescriptor& d : descriptors) {
    if (left <= 0) break;
    if (left < d.slots) return Result().append(Result::Status::Error, "Ran out of arguments at ", d.name);
    left -= d.slots;
  }
  return {};
}

} // namespace veltra::client
