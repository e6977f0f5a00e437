/*
 * Checks that a loop model survives its way through a file: what is read back must hold the same
 * data and play the same frames as what was written. Hand-made models go through a temporary file
 * in writtenAndRead, and the expectSame helpers compare the result: its data, the answers of its
 * tree, then a walk that moves both models on. For damage, partsOf takes a good file apart into
 * plain values, write puts changed values together again, and refusalOf gives the reader's
 * message. The last two tests do the same through GraphLoopClient, with generated tones as the
 * source.
 */
#include "clients/graphloop/LoopModelFile.hpp"

#include "clients/ModelFile.hpp"
#include "clients/graphloop/GraphLoopClient.hpp"
#include "tests/unit/support/FakeBuffer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace veltra::client::graphloop {
namespace {

using algorithm::ComplexRowMatrix;
using algorithm::RealMatrix;
using veltra::test::FakeBuffer;

// A file in the test's temporary folder, removed when done.
struct TemporaryFile {
  // A random part keeps test processes that run at once apart.
  explicit TemporaryFile(const std::string& name)
      : path(::testing::TempDir() + "veltra-loop-" + name + "-" + std::to_string(std::random_device{}()) + ".model") {
    // Nothing may be left at the path before the test writes: one test takes empty bytes() as the
    // sign that no model was written.
    std::remove(path.c_str());
  }
  // A test that never wrote the file is fine here: std::remove then only returns an error code,
  // which is ignored.
  ~TemporaryFile() { std::remove(path.c_str()); }
  // The whole file as it is on disk. A file that does not exist reads as no bytes, just like an
  // empty one.
  std::vector<std::uint8_t> bytes() const {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  std::string path;
};

// Settings whose bins (5) match the hand-made spectrograms.
constexpr algorithm::SpectralSettings kSmall{8, 4, 8};

// Row t, bin k holds (t, k / 4 + t / 1000): a played frame names itself.
ComplexRowMatrix numberedSpectrogram(Index frames, Index bins) {
  ComplexRowMatrix s(frames, bins);
  for (Index t = 0; t < frames; ++t)
    for (Index k = 0; k < bins; ++k) s(t, k) = {static_cast<double>(t), 0.25 * static_cast<double>(k) + 1e-3 * t};
  return s;
}

// A source that repeats every `period` frames, with some pairs off the
// period alike too: boundary marks, a period and candidates of both kinds.
RealMatrix repeatingDistances(Index T, Index period) {
  // With period 5, frames 0 and 10 are 0.02 + 0.10 = 0.12 apart, so the distance grows with the
  // lag: a threshold of 0.3 takes in the lags 5 to 25 (0.27) and leaves out 30 (0.32). All the
  // terms are symmetric in i and j, so D is too.
  RealMatrix D(T, T);
  for (Index i = 0; i < T; ++i) {
    for (Index j = 0; j < T; ++j) {
      const Index lag = std::abs(i - j);
      // The order of the cases matters: lag 0 is also a multiple of the period and would get 0.02
      // if it were not taken first, and a multiple of the period stays low even in row 17.
      D(i, j) = lag == 0                ? 0.0
                : lag % period == 0     ? 0.02 + 0.01 * static_cast<double>(lag)
                : (i + j) % 11 == 0     ? 0.1
                : (std::min(i, j) == 17) ? 0.9
                                        : 0.6 + 0.01 * static_cast<double>((i + j) % 3);
    }
  }
  return D;
}

// The threshold decides how many pairs become candidates: off the diagonal the distances lie
// between 0.02 and 0.9 for the sizes used here, so 0.0 gives none, 1.0 gives all T * (T - 1) / 2,
// and 0.3 gives some.
LoopModel matrixModel(Index T, double threshold, bool quantize) {
  LoopModel model = LoopModel::build(numberedSpectrogram(T, kSmall.binCount()), repeatingDistances(T, 5), kSmall,
                                     threshold, quantize);
  // The source length has to agree with T, as in sourceFor: 40 frames at hop 4 mean 39 * 4 = 156
  // samples. The digest is an arbitrary number that only has to come back unchanged.
  model.noteSource(ModelOrigin{48000.0, (T - 1) * kSmall.hopSize, 0x1234abcdULL}, 3);
  return model;
}

// More than 65536 frames, so the tree stores 8 bytes a candidate: random
// pairs arranged as an analysis arranges them, one bin per frame.
LoopModel wideModel() {
  const Index T = 70001;
  // The fixed seed gives the same pairs on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::uniform_int_distribution<Index> frame(0, T - 1);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  for (int k = 0; k < 3000; ++k) {
    Index a = frame(rng), b = frame(rng);
    // A candidate is a pair with start < end, so a frame paired with itself is dropped; the
    // smaller frame goes first below.
    if (a == b) continue;
    pairs.emplace_back(static_cast<std::uint32_t>(std::min(a, b)), static_cast<std::uint32_t>(std::max(a, b)));
  }
  // Sorting brings equal pairs next to each other, which std::unique needs to drop them. It has to
  // happen before the builder is made, as the builder is sized by the number of pairs left.
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  CandidateTree::Builder builder(T, static_cast<Index>(pairs.size()));
  // The entries are written as 32-bit frames because frame numbers up to 70000 do not fit into 16
  // bits. Each of the builder's places is filled before arrange() is called.
  for (std::size_t k = 0; k < pairs.size(); ++k) builder.pairs<std::uint32_t>()[k] = {pairs[k].first, pairs[k].second};
  LoopModelParts parts;
  // An FFT size of 2 gives 2 / 2 + 1 = 2 bins, the width of the spectrogram below, and a hop of 1
  // makes the source T - 1 samples long, the length noted in the provenance.
  parts.settings = {2, 1, 2};
  parts.spectrogram = numberedSpectrogram(T, 2);
  parts.period = 9;
  parts.boundaryMarks.assign(static_cast<std::size_t>(T), 0);
  for (Index t = 0; t < T; t += 97) parts.boundaryMarks[static_cast<std::size_t>(t)] = 1;
  parts.tree = builder.arrange();
  // Three different numbers, so that counts stored or read in the wrong order show up in
  // expectSameModel.
  parts.work = {3, 1, 12};
  parts.provenance = {ModelOrigin{44100.0, T - 1, 99}, 2, 0.25, true};
  return LoopModel::assemble(std::move(parts));
}

// A source of the length the model's T and hop follow from.
algorithm::RealVector sourceFor(const LoopModel& model) {
  // Silence will do: the digests in the hand-made models are made up, so these tests rely on
  // readLoopModel going by the length of the source and not by its samples.
  return algorithm::RealVector::Zero((model.frameCount() - 1) * model.hopSize());
}

// Lists the tree's nodes in stored order as start, end, start, end. When nodes<Frame>() gives null
// the list is empty, so a caller can ask for both widths without knowing which one the tree uses.
template <class Frame>
std::vector<Frame> nodeValues(const CandidateTree& tree) {
  const FramePair<Frame>* nodes = tree.nodes<Frame>();
  std::vector<Frame> values;
  for (Index n = 0; nodes && n < tree.size(); ++n) {
    values.push_back(nodes[n].start);
    values.push_back(nodes[n].end);
  }
  return values;
}

// Exact equality throughout, also for the floating-point values, since a file must give back each
// bit. The ASSERT leaves only this helper when it fails; the calling test goes on.
void expectSameModel(const LoopModel& a, const LoopModel& b) {
  EXPECT_EQ(a.analysed(), b.analysed());
  EXPECT_EQ(a.settings(), b.settings());
  EXPECT_EQ(a.binCount(), b.binCount());
  ASSERT_EQ(a.frameCount(), b.frameCount());
  EXPECT_EQ(a.period(), b.period());
  EXPECT_EQ(a.candidateCount(), b.candidateCount());
  EXPECT_TRUE(a.spectrogram() == b.spectrogram());
  EXPECT_EQ(a.boundaryMarks(), b.boundaryMarks());
  EXPECT_EQ(a.tree().frames(), b.tree().frames());
  // Comparing both widths covers either kind of tree and also catches a tree that came back in the
  // other width: its list would be empty on one side only. As the order counts, the two trees must
  // have the same layout and not just the same pairs.
  EXPECT_EQ(nodeValues<std::uint16_t>(a.tree()), nodeValues<std::uint16_t>(b.tree()));
  EXPECT_EQ(nodeValues<std::uint32_t>(a.tree()), nodeValues<std::uint32_t>(b.tree()));
  EXPECT_EQ(a.analysisWork().exactLags, b.analysisWork().exactLags);
  EXPECT_EQ(a.analysisWork().periodRounds, b.analysisWork().periodRounds);
  EXPECT_EQ(a.analysisWork().exactPairs, b.analysisWork().exactPairs);
  const LoopProvenance &p = a.provenance(), &q = b.provenance();
  EXPECT_EQ(p.origin.sampleRate, q.origin.sampleRate);
  EXPECT_EQ(p.origin.sourceFrames, q.origin.sourceFrames);
  EXPECT_EQ(p.origin.sourceDigest, q.origin.sourceDigest);
  EXPECT_EQ(p.numBands, q.numBands);
  EXPECT_EQ(p.threshold, q.threshold);
  EXPECT_EQ(p.quantize, q.quantize);
  // The walk state.
  EXPECT_EQ(a.loopPoints(), b.loopPoints());
  EXPECT_EQ(a.playPosition(), b.playPosition());
  EXPECT_EQ(a.requestedFrames(), b.requestedFrames());
  EXPECT_EQ(a.searchCount(), b.searchCount());
}

// The nearest and k nearest of both trees at points on, between, before and
// beyond the frames.
void expectSameAnswers(const CandidateTree& a, const CandidateTree& b) {
  const double T = static_cast<double>(a.frames());
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> coordinate(-0.1 * T, 1.1 * T);
  for (int q = 0; q < 300; ++q) {
    double point[2] = {coordinate(rng), coordinate(rng)};
    // Every third point is rounded to whole frames, where it can hit a candidate exactly or lie
    // equally far from several, so the order among ties is compared as well.
    if (q % 3 == 0) point[0] = std::round(point[0]), point[1] = std::round(point[1]);
    const auto one = a.nearestOne(point);
    const auto other = b.nearestOne(point);
    ASSERT_EQ(one.has_value(), other.has_value());
    if (one) {
      EXPECT_EQ(*one, *other);
    }
    // The third count is 9, except at q = 0, 50, 100 and so on up to 250, where it is 0.
    for (const std::size_t k : {std::size_t(1), std::size_t(4), std::size_t(q % 50 == 0 ? 0 : 9)}) {
      EXPECT_EQ(a.nearest(point, k), b.nearest(point, k)) << "k " << k;
    }
  }
}

// Both models played with the same requests, hop for hop: frames, loops and reports.
void expectSameWalk(LoopModel& a, LoopModel& b) {
  // Ranges as fractions of the source: whole, middle, very short, wide again, then the beginning.
  // Each is held for 40 hops without a reset, so the walk enters a range from wherever the last
  // one left it.
  const std::pair<double, double> requests[] = {{0.0, 1.0}, {0.2, 0.7}, {0.5, 0.55}, {0.13, 0.9}, {0.0, 0.3}};
  std::vector<std::complex<double>> binsA(static_cast<std::size_t>(a.binCount()));
  std::vector<std::complex<double>> binsB(binsA.size());
  int hop = 0;
  for (const auto& [start, end] : requests) {
    // hop runs on across the requests, so a message names the place in the whole walk: hop 85 is
    // the sixth under the third request, 0.5 to 0.55.
    for (int h = 0; h < 40; ++h, ++hop) {
      a.nextFrame(start, end, binsA.data(), a.binCount());
      b.nextFrame(start, end, binsB.data(), b.binCount());
      // The asserts stop at the first hop that differs, since both models carry their state on and
      // later hops would differ as a consequence.
      ASSERT_EQ(binsA, binsB) << "hop " << hop;
      ASSERT_EQ(a.loopPoints(), b.loopPoints()) << "hop " << hop;
      ASSERT_EQ(a.playPosition(), b.playPosition()) << "hop " << hop;
    }
  }
  EXPECT_EQ(a.searchCount(), b.searchCount());
}

LoopModel writtenAndRead(const LoopModel& model, const std::string& name) {
  // Declared first and so destroyed last: the writer and the reader are gone before the file is
  // removed. The returned model is then compared and played with its file no longer there.
  TemporaryFile file(name);
  ModelFileWriter writer(file.path);
  writeLoopModel(model, writer);
  writer.commit();
  ModelFileReader reader = ModelFileReader::open(file.path);
  const ModelFileHeader& header = reader.readHeader(kLoopPluginName);
  // The same steps in the same order as in refusalOf: header, model, finish. The source must have
  // the length the model was made for, which sourceFor works out from the model itself.
  LoopModel read = readLoopModel(reader, header, sourceFor(model));
  reader.finish();
  return read;
}

TEST(LoopModelFile, ReadModelEqualsTheWrittenOneAndPlaysAlike) {
  struct Case {
    const char* name;
    std::function<LoopModel()> make;
    Index expectedCandidates; // -1: some, neither none nor every pair
  };
  // The candidate counts are chosen for their extremes: 40 frames have 40 * 39 / 2 = 780 pairs,
  // and the cases with all of them and with none check a full and an empty tree.
  const Case cases[] = {
      {"quantized", [] { return matrixModel(60, 0.3, true); }, -1},
      {"unquantized", [] { return matrixModel(60, 0.3, false); }, -1},
      {"every pair", [] { return matrixModel(40, 1.0, false); }, 40 * 39 / 2},
      {"no candidates", [] { return matrixModel(40, 0.0, false); }, 0},
      {"wide tree", wideModel, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopModel original = c.make();
    if (c.expectedCandidates >= 0) {
      ASSERT_EQ(original.candidateCount(), c.expectedCandidates);
    } else {
      ASSERT_GT(original.candidateCount(), 0);
      ASSERT_LT(original.candidateCount(), original.frameCount() * (original.frameCount() - 1) / 2);
    }
    LoopModel read = writtenAndRead(original, c.name[0] == 'w' ? "wide" : "small");
    expectSameModel(original, read);
    expectSameAnswers(original.tree(), read.tree());
    // The walk comes last because it changes both models; expectSameModel before it also compares
    // the play position and the search count.
    expectSameWalk(original, read);
  }
}

// Playing state is not part of the file. The model is played for 77 hops before it is written, and
// what is read must equal a twin that never played, not the played one.
TEST(LoopModelFile, ReadModelStartsFreshWhateverTheWrittenOneHadPlayed) {
  LoopModel played = matrixModel(60, 0.3, true);
  std::vector<std::complex<double>> bins(static_cast<std::size_t>(played.binCount()));
  for (int h = 0; h < 77; ++h) played.nextFrame(0.3, 0.6, bins.data(), played.binCount());
  // Without a search the played model might not differ from a fresh one, and the comparison below
  // would show nothing.
  ASSERT_GT(played.searchCount(), 0);
  LoopModel fresh = matrixModel(60, 0.3, true);
  LoopModel read = writtenAndRead(played, "played");
  expectSameModel(fresh, read);
  expectSameWalk(fresh, read);
}

// The sections of a file as a test may damage them, and the writer's
// position after each, so that a cut or a flipped byte lands where meant.
struct FileParts {
  ModelFileHeader header;
  std::vector<double> spectrogram;
  std::vector<std::int32_t> marks;
  std::int64_t period = 0;
  std::vector<std::int64_t> work;
  std::uint64_t candidates = 0;
  // One word for each candidate of a tree with 16-bit frames: the start in the low half, the end
  // in the high half. The damage cases below change single halves.
  std::vector<std::uint32_t> nodes;
};

// Reads the sections one by one without building a model, in the order they lie in the file. The
// names, types and order here and in write must follow writeLoopModel, or the intact file is
// refused.
FileParts partsOf(const LoopModel& model) {
  TemporaryFile file("parts");
  {
    ModelFileWriter writer(file.path);
    writeLoopModel(model, writer);
    writer.commit();
  }
  ModelFileReader reader = ModelFileReader::open(file.path);
  FileParts parts;
  parts.header = reader.readHeader(kLoopPluginName);
  parts.spectrogram = reader.readArray<double>("spectrogram", 1 << 20);
  parts.marks = reader.readArray<std::int32_t>("boundary marks", 1 << 20);
  parts.period = reader.readValue<std::int64_t>("period");
  parts.work = reader.readArray<std::int64_t>("analysis work", 3);
  parts.candidates = reader.readValue<std::uint64_t>("candidates");
  parts.nodes = reader.readArray<std::uint32_t>("candidate nodes", 1 << 20);
  reader.finish();
  return parts;
}

// Gives a reference so that a case can change the value in place. An unknown name throws, so a
// misspelt parameter cannot pass as a case that damaged nothing.
double& parameterOf(ModelFileHeader& header, const std::string& name) {
  for (auto& [key, value] : header.parameters)
    if (key == name) return value;
  throw std::logic_error("no parameter " + name);
}

struct Written {
  std::vector<std::uint8_t> bytes;
  std::vector<std::pair<std::string, std::uint64_t>> sectionEnds; // header .. end marker
};

// Goes through the real writer, so changed values get checksums that fit them and the reader has
// to find the fault in the values themselves. The size noted after each section is the offset
// where the next one starts.
Written write(const FileParts& parts) {
  TemporaryFile file("crafted");
  Written out;
  {
    ModelFileWriter writer(file.path);
    const auto ended = [&](const char* name) { out.sectionEnds.emplace_back(name, writer.size()); };
    writer.writeHeader(parts.header);
    ended("header");
    writer.writeArray("spectrogram", parts.spectrogram);
    ended("spectrogram");
    writer.writeArray("boundary marks", parts.marks);
    ended("boundary marks");
    writer.writeValue("period", parts.period);
    ended("period");
    writer.writeArray("analysis work", parts.work);
    ended("analysis work");
    writer.writeValue("candidates", parts.candidates);
    ended("candidates");
    writer.writeArray("candidate nodes", parts.nodes);
    ended("candidate nodes");
    writer.commit();
    ended("end");
  }
  out.bytes = file.bytes();
  return out;
}

// The refusal of reading `bytes` whole, or "" when they are read.
std::string refusalOf(const std::vector<std::uint8_t>& bytes, const algorithm::RealVector& source) {
  try {
    ModelFileReader reader = ModelFileReader::fromBytes(bytes.data(), bytes.size());
    const ModelFileHeader& header = reader.readHeader(kLoopPluginName);
    LoopModel model = readLoopModel(reader, header, source);
    reader.finish();
    return "";
  } catch (const ModelFileError& e) {
    return e.what();
  }
}

TEST(LoopModelFile, DamagedFilesAreRefusedNamingTheProblem) {
  const LoopModel model = matrixModel(40, 0.3, true);
  ASSERT_GT(model.candidateCount(), 2);
  const algorithm::RealVector source = sourceFor(model);
  const FileParts good = partsOf(model);
  const Written intact = write(good);
  // The baseline for everything below: if the unchanged parts were already refused, the refusals
  // that follow would prove nothing.
  ASSERT_EQ(refusalOf(intact.bytes, source), "");

  // Cut at the end of the preamble and of every section but the last.
  std::vector<std::uint64_t> cuts{16};
  // The last entry is the end of the whole file, where a cut would take nothing away, so it is
  // left out.
  for (std::size_t s = 0; s + 1 < intact.sectionEnds.size(); ++s) cuts.push_back(intact.sectionEnds[s].second);
  for (const std::uint64_t cut : cuts) {
    const std::vector<std::uint8_t> bytes(intact.bytes.begin(), intact.bytes.begin() + static_cast<std::ptrdiff_t>(cut));
    EXPECT_NE(refusalOf(bytes, source).find("truncated"), std::string::npos) << "cut at " << cut;
  }

  // A byte flipped inside each section's checksummed elements (the end
  // marker has none: its name is what the flip hits).
  std::uint64_t sectionStart = 16;
  for (const auto& [name, end] : intact.sectionEnds) {
    std::vector<std::uint8_t> bytes = intact.bytes;
    const bool marker = name == "end";
    // end is one past the section, so end - 9 is the byte just before its last eight.
    const std::uint64_t at = marker ? sectionStart + 3 : end - 9;
    bytes[static_cast<std::size_t>(at)] ^= 0x10;
    const std::string refusal = refusalOf(bytes, source);
    EXPECT_NE(refusal.find("section " + (marker ? std::string("end") : name)), std::string::npos) << refusal;
    if (!marker) {
      EXPECT_NE(refusal.find("checksum"), std::string::npos) << refusal;
    }
    // Kept up to date for the end marker, whose flip is counted from its start and not from its
    // end.
    sectionStart = end;
  }

  // A case uses craft or patch and leaves the other as none or keep: craft changes values before
  // they are written, patch changes bytes afterwards, where checksums no longer follow.
  struct Damage {
    const char* what;
    std::function<void(FileParts&)> craft;            // sections with valid checksums
    std::function<void(std::vector<std::uint8_t>&)> patch; // bytes afterwards
    const char* refusal;
  };
  // Unsigned and 32 bits wide, so that it can be shifted into the high half of a node: 40 is the
  // first end frame out of range, as the frames run from 0 to 39.
  const std::uint32_t T = static_cast<std::uint32_t>(model.frameCount());
  const auto none = [](FileParts&) {};
  const auto keep = [](std::vector<std::uint8_t>&) {};
  // The numbers follow from 40 frames of 5 complex bins: 10 doubles a frame make 400 values, so
  // dropping one bin leaves 398 and value 123 lies in frame 12. The longest period allowed is 20,
  // so 21 is one too many, and 781 candidates are one more than the 780 pairs.
  const Damage damages[] = {
      {"wrong magic", none, [](std::vector<std::uint8_t>& b) { b[0] = 'X'; }, "not a model file"},
      {"newer version", none, [](std::vector<std::uint8_t>& b) { b[8] = kModelFileVersion + 1; }, "newer"},
      {"another plug-in's file", [](FileParts& p) { p.header.plugin = "VeltraGraphPlay"; }, keep,
       "a model of VeltraGraphPlay, not of VeltraGraphLoop"},
      {"another code scheme", [](FileParts& p) { p.header.codeScheme = "jsd-exact-below-threshold-2"; }, keep,
       "scheme"},
      {"a frame count not of the source", [](FileParts& p) { p.header.frames += 1; }, keep, "frames, not the 40"},
      {"an FFT size playback cannot use", [](FileParts& p) { p.header.fftSize = 12; }, keep, "cannot use"},
      {"no bands", [](FileParts& p) { parameterOf(p.header, "numBands") = 0; }, keep, "band count"},
      {"a quantize value of 2", [](FileParts& p) { parameterOf(p.header, "quantize") = 2; }, keep, "quantize value"},
      {"no threshold",
       [](FileParts& p) {
         auto& entries = p.header.parameters;
         entries.erase(std::remove_if(entries.begin(), entries.end(), [](const auto& e) { return e.first == "threshold"; }),
                       entries.end());
       },
       keep, "lacks the parameter threshold"},
      {"a spectrum one bin short", [](FileParts& p) { p.spectrogram.resize(p.spectrogram.size() - 2); }, keep,
       "section spectrogram holds 398 values, not the 400"},
      {"a spectrum value not finite",
       [](FileParts& p) { p.spectrogram[123] = std::numeric_limits<double>::quiet_NaN(); }, keep,
       "not finite at frame 12"},
      {"a mark other than 0 or 1", [](FileParts& p) { p.marks[7] = 2; }, keep, "holds 2 at frame 7"},
      {"a mark missing", [](FileParts& p) { p.marks.pop_back(); }, keep, "section boundary marks holds 39"},
      {"a period beyond T / 2", [](FileParts& p) { p.period = 21; }, keep, "section period is 21"},
      {"a negative work count", [](FileParts& p) { p.work[1] = -1; }, keep, "analysis work holds a negative"},
      {"a candidate more than the nodes", [](FileParts& p) { ++p.candidates; }, keep, "words, not the"},
      {"more candidates than pairs", [](FileParts& p) { p.candidates = 40 * 39 / 2 + 1; }, keep,
       "more than the 780 pairs"},
      {"an end frame at T", [T](FileParts& p) { p.nodes[3] = (p.nodes[3] & 0xffffu) | T << 16; }, keep,
       "not a pair start < end below 40 frames"},
      {"a start after its end", [](FileParts& p) { p.nodes[0] = p.nodes[0] >> 16 | p.nodes[0] << 16; }, keep,
       "node 0 holds"},
      {"two nodes swapped", [](FileParts& p) { std::swap(p.nodes[0], p.nodes[p.nodes.size() / 2]); }, keep,
       "is not where the tree of these pairs holds it"},
      {"a node twice", [](FileParts& p) { p.nodes[p.nodes.size() - 1] = p.nodes[p.nodes.size() - 2]; }, keep,
       "is not where the tree of these pairs holds it"},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    // Each case starts from a fresh copy, so the damage of one does not carry over into the next.
    FileParts parts = good;
    d.craft(parts);
    std::vector<std::uint8_t> bytes = write(parts).bytes;
    d.patch(bytes);
    const std::string refusal = refusalOf(bytes, source);
    EXPECT_NE(refusal.find(d.refusal), std::string::npos) << refusal;
  }
}

constexpr Index kWindow = 1024;
constexpr Index kHop = 256;
constexpr double kRate = 44100.0;

// Eight tones, one per hop, over and over, rising slowly: a period of 8 frames.
std::shared_ptr<FakeBuffer> eightFrameCycle(Index length, double pitch = 1.0) {
  auto buffer = std::make_shared<FakeBuffer>(length, 1, kRate);
  double phase = 0.0;
  for (Index i = 0; i < length; ++i) {
    const Index slot = (i / kHop) % 8;
    const double drift = 1.0 + 0.05 * static_cast<double>(i) / static_cast<double>(length);
    // The phase is summed up sample by sample, so the wave has no jump where the tone changes. At
    // pitch 1 the tones run from 300 to 3450 Hz, and the drift raises them by up to 5 percent
    // towards the end, so that repetitions are alike but not identical.
    phase += 2.0 * M_PI * pitch * (300.0 + 450.0 * static_cast<double>(slot)) * drift / kRate;
    buffer->at(i) = static_cast<float>(0.5 * std::sin(phase));
  }
  return buffer;
}

// A client with its parameters and buffers, set up alike for each use, so two players differ only
// in their source and in what is asked of them.
struct Player {
  explicit Player(std::shared_ptr<BufferAdaptor> source) : params(GraphLoopClient::descriptors()), client(params) {
    params.setBuffer(kSource, std::move(source));
    params.setFFT(kFFTSettings, kWindow, kHop, -1);
    params.setLong(kNumBands, 40);
    params.setFloat(kThreshold, 0.2);
    params.setEnum(kQuantize, 1);
    report = std::make_shared<FakeBuffer>(4, 1, kRate, -7.0f);
    params.setBuffer(kOutputBuffer, report);
  }
  // Plays 64 samples without input. A hop of 256 samples spans four such blocks, so the 200 blocks
  // of the test below cover 50 hops.
  std::vector<float> block(double start, double end) {
    params.setFloat(kStart, start);
    params.setFloat(kEnd, end);
    std::vector<float> out(64, 5.0f);
    AudioView view{out.data(), 64};
    client.process(params, nullptr, 0, &view, 1);
    return out;
  }

  // Has to stay ahead of client: members are constructed in the order they are declared, and the
  // client's constructor takes params.
  ParameterSet params;
  GraphLoopClient client;
  std::shared_ptr<FakeBuffer> report;
};

TEST(LoopModelFile, ClientReadsWhatItWroteAndPlaysItAlike) {
  TemporaryFile file("client");
  Player analysed(eightFrameCycle(kHop * 80));
  ASSERT_NE(analysed.client.analyze(analysed.params).status(), Result::Status::Error);
  const Result written = analysed.client.writeModel(analysed.params, file.path);
  ASSERT_EQ(written.status(), Result::Status::Ok) << written.message();

  // A second buffer with the same samples, since the generator has no randomness. This player
  // never analyses, so the model it plays can only come from the file.
  Player reading(eightFrameCycle(kHop * 80));
  const Result read = reading.client.readModel(reading.params, file.path);
  ASSERT_EQ(read.status(), Result::Status::Ok) << read.message();
  EXPECT_TRUE(reading.client.freshModelReady());
  // The first block takes each model over; from then on both play alike.
  for (int b = 0; b < 200; ++b) {
    // The integer divisions move the range in steps: the start by 0.15 every 40 blocks, the length
    // by 0.1 every 50. Block 45 asks for 0.15 to 0.45; from block 150 on the end would pass 1.0
    // and is held there.
    const double start = (b / 40) * 0.15, end = std::min(1.0, start + 0.3 + 0.1 * (b / 50));
    ASSERT_EQ(analysed.block(start, end), reading.block(start, end)) << "block " << b;
    ASSERT_EQ(analysed.report->samples, reading.report->samples) << "block " << b;
    // Only after the first block has the read model become the live one, so its contents are
    // looked at here and not before the loop.
    if (b == 0) {
      EXPECT_FALSE(reading.client.freshModelReady());
      ASSERT_GT(reading.client.liveModel().candidateCount(), 0);
      // Eight tones of one hop each repeat after 8 frames.
      EXPECT_EQ(reading.client.liveModel().period(), 8);
    }
  }
  expectSameModel(analysed.client.liveModel(), reading.client.liveModel());
  expectSameAnswers(analysed.client.liveModel().tree(), reading.client.liveModel().tree());
}

TEST(LoopModelFile, ClientRefusesWritingNothingAndReadingAnotherSourcesModel) {
  TemporaryFile file("other");
  Player empty(eightFrameCycle(kHop * 40));
  const Result nothing = empty.client.writeModel(empty.params, file.path);
  EXPECT_EQ(nothing.status(), Result::Status::Error);
  EXPECT_NE(nothing.message().find("No model to write"), std::string::npos) << nothing.message();
  // The refused write must not leave a file with contents behind either.
  EXPECT_TRUE(file.bytes().empty());

  // Pitch 1.5 changes the samples but not the length, so the first case below can differ from this
  // source in its samples alone.
  Player other(eightFrameCycle(kHop * 40, 1.5));
  ASSERT_NE(other.client.analyze(other.params).status(), Result::Status::Error);
  ASSERT_EQ(other.client.writeModel(other.params, file.path).status(), Result::Status::Ok);

  struct Case {
    const char* what;
    std::shared_ptr<FakeBuffer> source;
    const char* refusal;
  };
  const Case cases[] = {
      {"same length, other samples", eightFrameCycle(kHop * 40), "and other samples"},
      {"other length", eightFrameCycle(kHop * 41, 1.5), "made from another sound"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Player player(c.source);
    ASSERT_NE(player.client.analyze(player.params).status(), Result::Status::Error);
    // Makes the player's own analysis the live model, so that there is something to lose when the
    // reading fails.
    player.block(0.0, 1.0); // its own model plays
    const Index frames = player.client.liveModel().frameCount();
    const Index candidates = player.client.liveModel().candidateCount();
    const Result read = player.client.readModel(player.params, file.path);
    EXPECT_EQ(read.status(), Result::Status::Error);
    EXPECT_NE(read.message().find("Cannot read the model file " + file.path), std::string::npos) << read.message();
    EXPECT_NE(read.message().find(c.refusal), std::string::npos) << read.message();
    EXPECT_FALSE(player.client.freshModelReady());
    // A block is where a waiting model would be taken over, so another one is played before
    // checking that the old model is still live.
    player.block(0.0, 1.0);
    EXPECT_EQ(player.client.liveModel().frameCount(), frames);
    EXPECT_EQ(player.client.liveModel().candidateCount(), candidates);
  }
}

} // namespace
} // namespace veltra::client::graphloop
