// libFuzzer target: the model file reader over crafted files.
//
// The first byte of an input chooses:
//   bit 0       0: the rest is read as it is, preamble, lengths, checksums and all;
//               1: the rest is wrapped first -- a sound preamble, each section's
//                  count cut to the bytes that follow and its checksum made right --
//                  so that mutations get past the checksums to what lies behind
//                  them (the header's entries, the sections' names, types, counts
//                  and contents)
//   bits 1-2    the plug-in the header must name: VeltraGraphPlay, VeltraGraphGrain,
//               VeltraGraphLoop, or a name no file holds
//   bit 3       every section read against a small bound (bits 4-7) rather than none
// The header is read, then the sections one by one: each one's name and element
// type are taken from the bytes by a parse of this file's own, so that the reader
// is asked for exactly what lies there and walks on to the next.
//
// Properties: nothing crashes, hangs or trips a sanitizer; what the reader
// accepts, the parse here finds intact (its checksum right, its elements
// exactly the bytes of the section, nothing after the end); a wrapped file is
// never refused for its checksums.
//
// fuzz/corpus/fuzz_model_file/ holds small valid files of each kind, prefixed
// with the mode byte; tests/unit/clients/ModelFileTest.cpp makes them
// (VELTRA_WRITE_FUZZ_SEEDS=1) and checks they are current.
#include "clients/graphgrain/GrainModelFile.hpp"
#include "clients/graphloop/LoopModelFile.hpp"
#include "clients/graphplay/PlayModelFile.hpp"
#include "clients/ModelFile.hpp"

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace veltra::client::fuzz {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kPreamble = 16;
constexpr const char* kPlugins[4] = {"VeltraGraphPlay", "VeltraGraphGrain", "VeltraGraphLoop", "VeltraNoSuchPlugin"};

// The section the reader was last asked for: a refusal for its checksum
// names it (the message alone cannot tell, as a crafted name may say anything).
std::string gAsked;

void check(bool holds, const char* property) {
  if (holds) return;
  std::fprintf(stderr, "fuzz_model_file: %s\n", property);
  std::abort();
}

std::uint64_t readLittle(const std::uint8_t* p, int bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value |= std::uint64_t(p[i]) << (8 * i);
  return value;
}

void putLittle(Bytes& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// A section as the bytes lay it out: name length (u16), name, type (u8),
// element size (u8), count (u64), elements, checksum (u64).
struct RawSection {
  std::string name;
  std::uint8_t type = 0;
  std::uint8_t elementSize = 0;
  std::uint64_t count = 0;
  std::size_t start = 0;    // the descriptor
  std::size_t payload = 0;  // the elements
  std::size_t checksum = 0; // the stored checksum
  std::size_t end = 0;
};

// The section at `at`, or nothing when the bytes are too short for it.
std::optional<RawSection> parseSection(const Bytes& bytes, std::size_t at) {
  if (bytes.size() - at < 2) return std::nullopt;
  RawSection s;
  s.start = at;
  const std::size_t nameLength = static_cast<std::size_t>(readLittle(&bytes[at], 2));
  if (bytes.size() - at - 2 < nameLength + 10) return std::nullopt;
  s.name.assign(reinterpret_cast<const char*>(&bytes[at + 2]), nameLength);
  const std::size_t type = at + 2 + nameLength;
  s.type = bytes[type];
  s.elementSize = bytes[type + 1];
  s.count = readLittle(&bytes[type + 2], 8);
  s.payload = type + 10;
  const std::size_t left = bytes.size() - s.payload;
  if (s.elementSize == 0 || left < 8 || s.count > (left - 8) / s.elementSize) return std::nullopt;
  s.checksum = s.payload + static_cast<std::size_t>(s.count) * s.elementSize;
  s.end = s.checksum + 8;
  return s;
}

bool intact(const Bytes& bytes, const RawSection& s) {
  return XXH3_64bits(&bytes[s.start], s.checksum - s.start) == readLittle(&bytes[s.checksum], 8);
}

// The input's sections behind a sound preamble, each with a count the bytes
// can hold and a checksum that matches; the input's own preamble and
// checksums (if it has them: the seeds are real files) are skipped.
Bytes wrap(const std::uint8_t* data, std::size_t size) {
  Bytes out(kModelFileMagic, kModelFileMagic + sizeof kModelFileMagic);
  putLittle(out, kModelFileVersion, 4);
  putLittle(out, 0, 4);
  std::size_t at = std::min(size, kPreamble);
  while (size - at >= 2) {
    const std::size_t start = out.size();
    const std::size_t nameLength = std::min<std::size_t>(readLittle(data + at, 2), size - at - 2);
    putLittle(out, nameLength, 2);
    out.insert(out.end(), data + at + 2, data + at + 2 + nameLength);
    at += 2 + nameLength;
    const std::uint8_t type = at < size ? data[at] : 0;
    const std::uint8_t elementSize = at + 1 < size ? data[at + 1] : 0;
    at = std::min(size, at + 2);
    std::uint64_t count = size - at >= 8 ? readLittle(data + at, 8) : 0;
    at = std::min(size, at + 8);
    count = elementSize == 0 ? 0 : std::min<std::uint64_t>(count, (size - at) / elementSize);
    const std::size_t payload = static_cast<std::size_t>(count) * elementSize;
    out.push_back(type);
    out.push_back(elementSize);
    putLittle(out, count, 8);
    out.insert(out.end(), data + at, data + at + payload);
    at = std::min(size, at + payload + 8);
    putLittle(out, XXH3_64bits(&out[start], out.size() - start), 8);
  }
  return out;
}

template <class T>
void readElements(ModelFileReader& reader, const Bytes& bytes, const RawSection& s, std::uint64_t bound) {
  gAsked = s.name;
  const std::vector<T> values = reader.readArray<T>(s.name, bound);
  check(s.type == static_cast<std::uint8_t>(modelElementOf<T>()) && s.elementSize == sizeof(T),
        "a section read as another type than it holds");
  check(values.size() == s.count, "a section read with another count than it holds");
  check(intact(bytes, s), "a section with a wrong checksum accepted");
  check(values.empty() || std::memcmp(values.data(), &bytes[s.payload], values.size() * sizeof(T)) == 0,
        "elements read other than the bytes of the section");
}

// Every section after the header, each asked for as the bytes name it, to
// the end marker or the first refusal.
void walkSections(ModelFileReader& reader, const Bytes& bytes, std::size_t at, std::uint64_t bound) {
  while (true) {
    const std::optional<RawSection> s = parseSection(bytes, at);
    if (!s) {
      // Nothing whole is left here: the reader must refuse whatever it is asked for.
      gAsked = "end";
      reader.readArray<std::uint8_t>("end", bound);
      check(false, "a cut section accepted");
    }
    if (s->name == "end") {
      gAsked = "end";
      reader.finish();
      check(intact(bytes, *s) && s->count == 0, "a damaged end accepted");
      check(s->end == bytes.size(), "data after the end accepted");
      return;
    }
    switch (static_cast<ModelElement>(s->type)) {
    case ModelElement::I32: readElements<std::int32_t>(reader, bytes, *s, bound); break;
    case ModelElement::U32: readElements<std::uint32_t>(reader, bytes, *s, bound); break;
    case ModelElement::I64: readElements<std::int64_t>(reader, bytes, *s, bound); break;
    case ModelElement::U64: readElements<std::uint64_t>(reader, bytes, *s, bound); break;
    case ModelElement::F32: readElements<float>(reader, bytes, *s, bound); break;
    case ModelElement::F64: readElements<double>(reader, bytes, *s, bound); break;
    default: readElements<std::uint8_t>(reader, bytes, *s, bound); break; // U8, or refused as the wrong type
    }
    at = s->end;
  }
}

// What follows the header. ---- HOOK for the plug-ins' model readers ----
// Once readPlayModel / readGrainModel / readLoopModel exist, the wrapped
// files of plug-ins 0, 1 and 2 go to them here: give the one of `plugin` a
// source of header.origin.sourceFrames samples (skip the input when that is
// beyond a small bound, 1 << 16 say), let it read the arrays, then
// reader.finish(); a model it returns must then play without fault. The
// generic walk stays for the raw files and the fourth plug-in name.
void readAfterHeader(int plugin, bool wrapped, ModelFileReader& reader, const ModelFileHeader& header,
                     const Bytes& bytes, std::size_t at, std::uint64_t bound) {
  (void)wrapped;
  constexpr std::int64_t kMaxSource = std::int64_t(1) << 16;
  if (plugin > 2 || header.origin.sourceFrames < 0 || header.origin.sourceFrames > kMaxSource) {
    walkSections(reader, bytes, at, bound);
    return;
  }
  // The source the header names, made up: the readers take it as the
  // instance's own (its digest is checked before them, not by them).
  algorithm::RealVector samples(static_cast<algorithm::Index>(header.origin.sourceFrames));
  for (algorithm::Index i = 0; i < samples.size(); ++i) samples[i] = std::sin(0.05 * static_cast<double>(i)) * 0.5;
  std::vector<std::complex<double>> bins(8193);
  // A model that is read must play: every hop inside its frames and bins.
  const double starts[4] = {0.0, 0.3, 0.99, 1.0};
  if (plugin == 0) {
    graphplay::GraphPlayModel model = graphplay::readPlayModel(reader, header, std::move(samples), graphplay::GraphPlayModel(1u));
    reader.finish();
    algorithm::ComplexRowMatrix frame(1, model.binCount());
    for (int hop = 0; hop < 64; ++hop) {
      const graphplay::WalkControls controls{starts[hop % 4], 0.05 * (hop % 9), hop % 3, hop % 5, 1 + hop % 4};
      const algorithm::Index current = model.advance(controls);
      check(current >= 0 && current < model.frameCount(), "Play walked off its frames");
      model.fillSpectrum(frame);
    }
  } else if (plugin == 1) {
    graphgrain::GraphGrainModel model(1u);
    graphgrain::readGrainModel(reader, header, std::move(samples), model);
    reader.finish();
    check(model.binCount() <= static_cast<algorithm::Index>(bins.size()), "Grain's bins beyond any FFT");
    std::array<double, 2> report{};
    for (int hop = 0; hop < 64; ++hop) {
      model.step(bins.data(), starts[hop % 4], 0.1 * (hop % 7), hop % 3, 0.5, hop % 2, report);
      check(report[0] >= 0 && report[0] < static_cast<double>(model.frameCount()), "Grain walked off its frames");
    }
  } else {
    graphloop::LoopModel model = graphloop::readLoopModel(reader, header, std::move(samples));
    reader.finish();
    for (int hop = 0; hop < 64; ++hop) {
      model.nextFrame(starts[hop % 4], starts[(hop + 1) % 4], bins.data(), static_cast<algorithm::Index>(bins.size()));
    }
  }
}

} // namespace
} // namespace veltra::client::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veltra::client;
  using namespace veltra::client::fuzz;
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  const bool wrapped = (mode & 1) != 0;
  const int plugin = (mode >> 1) & 3;
  const std::uint64_t bound = (mode & 8) ? std::uint64_t(mode >> 4) : ~std::uint64_t(0);
  const Bytes bytes = wrapped ? wrap(data + 1, size - 1) : Bytes(data + 1, data + size);

  ModelFileReader reader = ModelFileReader::fromBytes(bytes.data(), bytes.size());
  gAsked = "header";
  try {
    const ModelFileHeader& header = reader.readHeader(kPlugins[plugin]);
    const std::optional<RawSection> first = parseSection(bytes, kPreamble);
    check(first && first->name == "header" && intact(bytes, *first), "a damaged header accepted");
    check(header.plugin == kPlugins[plugin], "another plug-in's header accepted");
    readAfterHeader(plugin, wrapped, reader, header, bytes, first->end, bound);
  } catch (const ModelFileError& e) {
    check(!wrapped || e.what() != "section " + gAsked + " fails its checksum (the file is damaged)",
          "a wrapped file refused for its checksum");
  }
  return 0;
}
