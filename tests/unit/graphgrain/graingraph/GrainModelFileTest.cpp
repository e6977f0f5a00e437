// The model file of the granular client: a model written and read back is
// the model analysed, part for part, and walks as it does; damaged and crafted
// files are refused with what is wrong; the client writes and reads through
// the hand-over.
#include "clients/graphgrain/GrainModelFile.hpp"
#include "clients/graphgrain/GraphGrainClient.hpp"
#include "clients/graphgrain/StandardRand.hpp"

#include "tests/unit/graphgrain/graingraph/WalkFixtures.hpp"
#include "tests/unit/support/FakeBuffer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace veltra::client::graphgrain::testing {
namespace {

using algorithm::RealVector;
using veltra::test::FakeBuffer;

// The test signals are made at this rate, and build takes it as an int, so it has to stay a whole
// number.
constexpr double kRate = 8000.0;
constexpr double kTwoPi = 6.283185307179586;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A fresh path in the temporary folder, removed with the object.
class TemporaryPath {
public:
  // Only a path is made here, no file. The random seed and the object's own address go into the
  // name, so two objects alive at once in this program never share a path.
  explicit TemporaryPath(const std::string& name)
      : mPath((std::filesystem::temp_directory_path() /
               ("grain-model-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                std::to_string(reinterpret_cast<std::uintptr_t>(this)) + "-" + name))
                  .string()) {}
  // The overload with an error code does not throw, so a path where nothing was written, as after
  // a refused write, is fine here.
  ~TemporaryPath() {
    std::error_code ignored;
    std::filesystem::remove(mPath, ignored);
  }
  const std::string& str() const { return mPath; }

private:
  std::string mPath;
};

// A file that cannot be opened gives an empty vector, not an error, because the stream iterator is
// then at its end from the start.
std::vector<std::uint8_t> bytesOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Three seconds at 8 kHz: sines and noise in turn, so that the sound changes
// suddenly (barriers) and falls into groups (clusters).
RealVector sectionedSource(std::uint32_t seed = 5, double scale = 0.5) {
  // The seed alone fixes the noise and scale only multiplies it. Two calls with the same seed and
  // different scales give the same sound at two levels, which the client test below relies on for
  // its other source.
  std::mt19937 engine(seed);
  std::uniform_real_distribution<double> noise(-1.0, 1.0);
  const double frequencies[] = {300.0, 1200.0, 500.0, 2000.0};
  // Four sines and four noises of 3000 samples each make 24000 samples, which is 3 s at 8000 Hz.
  const Index section = 3000;
  RealVector samples(8 * section);
  Index n = 0;
  for (double f : frequencies) {
    // n runs on across the sections, so each sine takes its phase from the absolute sample number;
    // i only counts the length of the section.
    for (Index i = 0; i < section; ++i, ++n) samples[n] = scale * std::sin(kTwoPi * f * double(n) / kRate);
    for (Index i = 0; i < section; ++i, ++n) samples[n] = scale * 0.6 * noise(engine);
  }
  return samples;
}

// 30 bands: rows of 32 doubles, so the shapes carry padding.
constexpr Index kBands = 30;
// An FFT of 256 gives 129 bins (256 / 2 + 1), the upper limit that the refusal of numBands 200
// quotes below.
const SpectralSettings kSettings{256, 64, 256};

// build gets its own copy, so samples is still whole for the digest. The origin is set separately
// and must describe the very samples that were analysed, since reading compares a file with the
// sound it is given.
GraphGrainModel analysed(const RealVector& samples, Index nClusters, std::uint32_t seed) {
  GraphGrainModel model(seed);
  model.build(RealVector(samples), int(kRate), kSettings, kBands, 0.3, nClusters);
  model.setOrigin({kRate, samples.size(), sourceDigest(samples.data(), samples.size())});
  return model;
}

// commit comes last, when every section has been handed to the writer.
void writeTo(const GraphGrainModel& model, const std::string& path) {
  ModelFileWriter writer(path);
  writeGrainModel(model, writer);
  writer.commit();
}

// Reads a whole file as the client does, into a model seeded with `seed`.
GraphGrainModel readFrom(ModelFileReader reader, const RealVector& samples, std::uint32_t seed) {
  // The seed comes from the caller and not from the file, so a model read back repeats the walk of
  // the original only if both were given the same seed.
  GraphGrainModel model(seed);
  // The reader is told which plug-in's models are wanted; a header that names another one is
  // refused.
  const ModelFileHeader& header = reader.readHeader(kGrainPluginName);
  readGrainModel(reader, header, samples, model);
  reader.finish();
  return model;
}

// Every hop's report and spectrum of a walk over a varied parameter schedule
// (both phase kinds), from the start of the RTPGHI phase sequence.
struct Walk {
  // One pair for each hop. AcceptedNonsense below takes the first value as a frame number and the
  // second as a cluster label.
  std::vector<std::array<double, 2>> reports;
  // All hops one after the other: hop h starts at h * binCount().
  std::vector<std::complex<double>> spectra;
};
// Steps the model itself, so its position and random generator move on. Anything that compares the
// starting state of two models has to run before this. Two models with equal frame counts get the
// same schedule, because its seed is fixed.
Walk walk(GraphGrainModel& model, Index hops) {
  // This sequence lies outside the model and is shared by all of them, so two walks can be
  // compared only if each starts it afresh.
  restartStandardRand();
  ParameterSchedule schedule(model.frameCount(), 23);
  Walk w;
  std::vector<std::complex<double>> spectrum(static_cast<std::size_t>(model.binCount()));
  for (Index h = 0; h < hops; ++h) {
    const HopParameters& p = schedule.next();
    std::array<double, 2> report{};
    model.step(spectrum.data(), p.start, p.threshold, p.forgetfulness, p.randomness, p.phase, report);
    w.reports.push_back(report);
    w.spectra.insert(w.spectra.end(), spectrum.begin(), spectrum.end());
  }
  return w;
}

// Stricter than ==: 0.0 and -0.0 differ here, while a NaN equals another with the same bits.
bool sameBits(const double* a, const double* b, Index count) {
  return std::memcmp(a, b, static_cast<std::size_t>(count) * sizeof(double)) == 0;
}

// An ASSERT that fails in here leaves only this function, and the calling test goes on. The
// asserted counts come first because the loops and the memory comparisons below take their lengths
// from model a and would run past the end of a smaller b.
void expectSameAnalysis(const GraphGrainModel& a, const GraphGrainModel& b) {
  ASSERT_TRUE(b.analysed());
  const Index T = a.frameCount();
  ASSERT_EQ(b.frameCount(), T);
  EXPECT_EQ(b.windowSize(), a.windowSize());
  EXPECT_EQ(b.hopSize(), a.hopSize());
  EXPECT_EQ(b.fftSize(), a.fftSize());
  ASSERT_EQ(b.binCount(), a.binCount());
  EXPECT_TRUE(b.frameDistances().codebook() == a.frameDistances().codebook());
  EXPECT_TRUE(b.frameDistances().codes() == a.frameDistances().codes());
  const auto* shapesA = a.frameDistances().shapes();
  const auto* shapesB = b.frameDistances().shapes();
  ASSERT_TRUE(shapesA && shapesB);
  ASSERT_EQ(shapesB->stride(), shapesA->stride());
  EXPECT_EQ(shapesB->bandCount(), shapesA->bandCount());
  // The rows lie one after the other from shape(0), so T * stride doubles cover every frame,
  // padding included: 32 for each frame with 30 bands.
  EXPECT_TRUE(sameBits(shapesA->shape(0), shapesB->shape(0), T * shapesA->stride()));
  EXPECT_TRUE(sameBits(shapesA->logShape(0), shapesB->logShape(0), T * shapesA->stride()));
  // One counter for all T * T pairs, so a mismatch gives a single failure with the number of
  // differing distances instead of a line for each pair.
  Index differing = 0;
  for (Index j = 0; j < T; ++j)
    for (Index i = 0; i < T; ++i) {
      const double x = a.distance(i, j), y = b.distance(i, j);
      differing += std::memcmp(&x, &y, sizeof x) != 0;
    }
  EXPECT_EQ(differing, 0) << "exact distances";
  EXPECT_EQ(b.labels(), a.labels());
  EXPECT_EQ(b.clusterCount(), a.clusterCount());
  EXPECT_EQ(b.barredFrames(), a.barredFrames());
  // Barred frames hold +inf here, which compares equal to itself; a NaN on either side would make
  // this fail.
  EXPECT_EQ(b.nearestAllowed(), a.nearestAllowed());
  EXPECT_EQ(b.analysisParameters().numBands, a.analysisParameters().numBands);
  EXPECT_EQ(b.analysisParameters().nClusters, a.analysisParameters().nClusters);
  EXPECT_EQ(b.analysisParameters().threshold, a.analysisParameters().threshold);
  EXPECT_EQ(b.origin().sampleRate, a.origin().sampleRate);
  EXPECT_EQ(b.origin().sourceFrames, a.origin().sourceFrames);
  EXPECT_EQ(b.origin().sourceDigest, a.origin().sourceDigest);
  // binsB takes its size from binsA, which works because declarators in one declaration are
  // initialised from left to right.
  std::vector<std::complex<double>> binsA(static_cast<std::size_t>(a.binCount())), binsB(binsA.size());
  for (Index t = 0; t < T; ++t) {
    a.frameSpectrum(t, binsA.data());
    b.frameSpectrum(t, binsB.data());
    ASSERT_EQ(binsA, binsB) << "spectrum of frame " << t;
  }
  // The walk starts afresh.
  EXPECT_EQ(b.currentFrame(), 0);
  EXPECT_EQ(b.lastStartFrame(), -1);
  EXPECT_EQ(b.hopCount(), 0);
  EXPECT_EQ(b.activeThreshold(), a.activeThreshold());
  // This holds only while both models were given the same seed and neither has taken a step.
  EXPECT_TRUE(b.rng() == a.rng());
}

TEST(GrainModelFile, AModelReadBackIsTheAnalysedOnePartForPartAndWalksAsItDoes) {
  const RealVector samples = sectionedSource();
  // No clustering, a requested count, the automatic count.
  for (Index nClusters : {1, 4, 0}) {
    SCOPED_TRACE("nClusters " + std::to_string(nClusters));
    GraphGrainModel original = analysed(samples, nClusters, 31);
    // With nClusters 1 there is no grouping to look for. In the other two cases the labels must
    // really differ, or comparing them would prove nothing.
    if (nClusters != 1) {
      EXPECT_GE(original.clusterCount(), 2);
      EXPECT_TRUE(std::any_of(original.labels().begin(), original.labels().end(), [](auto l) { return l > 0; }));
    }
    // Without at least one barred frame, the comparison of flags and minima would not cover
    // barriers.
    EXPECT_TRUE(std::count(original.barredFrames().begin(), original.barredFrames().end(), 1) > 0);
    TemporaryPath path("round-trip");
    writeTo(original, path.str());
    GraphGrainModel read = readFrom(ModelFileReader::open(path.str()), samples, 31);
    // Has to come before the walks, which move both models away from their starting state.
    expectSameAnalysis(original, read);

    // Long enough to draw on distances, labels, barriers and minima many times over, so a part
    // that was restored wrongly can also show up as a different path or phase.
    const Walk expected = walk(original, 1500);
    const Walk got = walk(read, 1500);
    ASSERT_EQ(got.reports.size(), expected.reports.size());
    for (std::size_t h = 0; h < expected.reports.size(); ++h)
      ASSERT_EQ(got.reports[h], expected.reports[h]) << "hop " << h;
    EXPECT_TRUE(got.spectra == expected.spectra);
    // The file is no larger than the model's distances and shapes.
    const auto* shapes = original.frameDistances().shapes();
    // One byte for each pair of frames, plus two arrays of doubles, the shapes and their
    // logarithms. The file leaves the logarithms out, which saves 8 * 32 = 256 bytes a frame,
    // while labels, flags and minima add only 8 + 1 + 8 = 17; the rest is room for the header and
    // codebook.
    const double held = static_cast<double>(original.frameCount()) * double(original.frameCount()) +
                        2.0 * 8.0 * double(original.frameCount()) * double(shapes->stride());
    EXPECT_LT(static_cast<double>(std::filesystem::file_size(path.str())), held);
  }
}

// Two models that never went through build: one put together from walk data, and one default
// constructed.
TEST(GrainModelFile, OnlyAnAnalysedModelIsWritten) {
  WalkData data = randomWalkData(20, 2, 2, 3);
  const GraphGrainModel handMade = modelOf(data, 0.3, 1);
  // The null pointer stands for the empty model declared in the loop body.
  for (const GraphGrainModel* model : {&handMade, static_cast<const GraphGrainModel*>(nullptr)}) {
    GraphGrainModel empty;
    TemporaryPath path("refused");
    ModelFileWriter writer(path.str());
    EXPECT_THROW(writeGrainModel(model ? *model : empty, writer), ModelFileError);
  }
}

// --- Damaged and crafted files ------------------------------------------------

// The parts of a file, written in the layout the docs give, to be altered
// with their checksums kept valid.
struct FileParts {
  ModelFileHeader header;
  // Element k - 1 is the lower boundary of code k. Only finite boundaries are kept, so the size is
  // also the highest code the codebook defines.
  std::vector<double> codebook;
  // One row of T codes for each frame: the pair (i, j) is at i * T + j, and the diagonal is at t *
  // T + t.
  std::vector<std::uint8_t> codes;
  // Rows of 32 values for 30 bands, so index 40 is band 8 of frame 1, and index 31 is padding of
  // frame 0.
  std::vector<double> shapes;
  // Kept apart from the labels, so that a case can make the two disagree.
  std::int64_t clusterCount = 0;
  std::vector<std::int64_t> labels;
  std::vector<std::uint8_t> barred;
  // Must be +inf for a barred frame and not negative for the others.
  std::vector<double> nearest;
  bool extraSection = false;
  bool withoutNearest = false;
};

FileParts partsOf(const GraphGrainModel& model) {
  FileParts p;
  p.header.plugin = kGrainPluginName;
  p.header.codeScheme = kGrainCodeScheme;
  p.header.windowSize = model.windowSize();
  p.header.hopSize = model.hopSize();
  p.header.fftSize = model.fftSize();
  p.header.frames = model.frameCount();
  p.header.origin = model.origin();
  const GrainAnalysisParameters& a = model.analysisParameters();
  // threshold has to stay last, because the case without a threshold simply removes the last
  // entry.
  p.header.parameters = {{"numBands", double(a.numBands)}, {"nClusters", double(a.nClusters)},
                         {"threshold", a.threshold}};
  const auto& codebook = model.frameDistances().codebook();
  // Code 0 has no boundary in the file, hence the start at 1. The loop ends at the first infinite
  // boundary, where the codes in use stop.
  for (int k = 1; k < 256 && codebook.lower(k) < kInf; ++k) p.codebook.push_back(codebook.lower(k));
  const auto& codes = model.frameDistances().codes();
  p.codes.assign(codes.data(), codes.data() + codes.size());
  const auto& shapes = model.frameDistances().shapes()->shapes();
  p.shapes.assign(shapes.data(), shapes.data() + shapes.size());
  p.clusterCount = model.clusterCount();
  p.labels = model.labels();
  p.barred = model.barredFrames();
  p.nearest = model.nearestAllowed();
  return p;
}

// The order and names of the sections must match what writeGrainModel produces, byte for byte. The
// checksums are computed from the altered parts, so a crafted file is refused for its contents and
// not for a bad checksum.
void writeParts(const FileParts& p, const std::string& path) {
  ModelFileWriter w(path);
  w.writeHeader(p.header);
  w.writeArray("codebook", p.codebook);
  w.writeArray("codes", p.codes);
  w.writeArray("shapes", p.shapes);
  w.writeValue("clusterCount", p.clusterCount);
  w.writeArray("labels", p.labels);
  w.writeArray("barred", p.barred);
  // Without this section the reader meets the end section where it expects nearest.
  if (!p.withoutNearest) w.writeArray("nearest", p.nearest);
  if (p.extraSection) w.writeValue("more", std::int64_t{1});
  w.commit();
}

// The message of the refusal, or "" when the bytes were read.
std::string refusalOf(const std::vector<std::uint8_t>& bytes, const RealVector& samples) {
  // Only ModelFileError counts as a refusal. Any other exception goes through to the test and
  // fails it.
  try {
    readFrom(ModelFileReader::fromBytes(bytes.data(), bytes.size()), samples, 1);
  } catch (const ModelFileError& e) {
    return e.what();
  }
  return "";
}

// Where each section starts and where its elements lie, read from the bytes
// as the container lays them out.
struct SectionSpan {
  std::string name;
  // Byte offsets from the start of the file. checksum equals elements for a section without
  // elements, and end is one past the 8 bytes of the checksum.
  std::size_t start = 0, elements = 0, checksum = 0, end = 0;
};
// Works through each section in turn: two bytes of name length, the name, two single bytes of
// which the second is the element size, eight bytes of count, the elements and an 8-byte checksum.
// The header section starts at 16, so its elements start at 16 + 2 + 6 + 10 = 34. Nothing is
// checked against the size of the vector, so pass only whole files.
std::vector<SectionSpan> sectionsOf(const std::vector<std::uint8_t>& bytes) {
  std::vector<SectionSpan> spans;
  std::size_t at = 16; // magic, version, flags
  while (at < bytes.size()) {
    SectionSpan s;
    s.start = at;
    // Low byte first: the name codes is preceded by 5 and 0.
    const std::size_t nameLength = bytes[at] | (std::size_t(bytes[at + 1]) << 8);
    s.name.assign(reinterpret_cast<const char*>(&bytes[at + 2]), nameLength);
    at += 2 + nameLength;
    const std::size_t elementSize = bytes[at + 1];
    std::uint64_t count = 0;
    // The count is also stored low byte first, so it is put together from the highest byte down.
    // For 300 the bytes are 44, 1 and six zeros: the count becomes 1, then 1 * 256 + 44 = 300.
    for (int b = 7; b >= 0; --b) count = (count << 8) | bytes[at + 2 + std::size_t(b)];
    s.elements = at + 10;
    s.checksum = s.elements + static_cast<std::size_t>(count) * elementSize;
    s.end = s.checksum + 8;
    at = s.end;
    spans.push_back(s);
  }
  return spans;
}

// The source, its model and the bytes of its file are made once and shared by all the tests of the
// suite. A test must leave them as they are: change a copy of the bytes, go through craft, or walk
// a model of its own.
class GrainModelFileRefusals : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    samples = new RealVector(sectionedSource());
    // Four clusters are asked for, and the cases below quote that number: labels 0 to 3 are valid,
    // and a clusterCount of 3 is refused.
    model = new GraphGrainModel(analysed(*samples, 4, 2));
    TemporaryPath path("valid");
    writeTo(*model, path.str());
    valid = new std::vector<std::uint8_t>(bytesOf(path.str()));
  }
  static void TearDownTestSuite() {
    delete valid;
    delete model;
    delete samples;
  }
  // Starts from the valid model's parts every time, so each crafted file differs from the valid
  // one only by its own change. The bytes are read into the result before the temporary path is
  // destroyed and its file removed.
  static std::vector<std::uint8_t> craft(const std::function<void(FileParts&)>& change) {
    FileParts parts = partsOf(*model);
    change(parts);
    TemporaryPath path("crafted");
    writeParts(parts, path.str());
    return bytesOf(path.str());
  }

  static RealVector* samples;
  static GraphGrainModel* model;
  static std::vector<std::uint8_t>* valid;
};
// Null until SetUpTestSuite has run, so craft cannot be used outside the tests of this suite.
RealVector* GrainModelFileRefusals::samples = nullptr;
GraphGrainModel* GrainModelFileRefusals::model = nullptr;
std::vector<std::uint8_t>* GrainModelFileRefusals::valid = nullptr;

TEST_F(GrainModelFileRefusals, TheTestsWriterMatchesTheModelsAndItsFileReads) {
  // The other tests of the suite rest on this: as an unaltered craft gives exactly the valid file,
  // a refusal must come from the alteration.
  EXPECT_EQ(craft([](FileParts&) {}), *valid);
  EXPECT_EQ(refusalOf(*valid, *samples), "");
  const std::vector<SectionSpan> spans = sectionsOf(*valid);
  std::vector<std::string> names;
  for (const auto& s : spans) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"header", "codebook", "codes", "shapes", "clusterCount", "labels",
                                             "barred", "nearest", "end"}));
  // The last section ends with the file, so the offsets did not drift on the way and no bytes
  // trail behind.
  EXPECT_EQ(spans.back().end, valid->size());
}

TEST_F(GrainModelFileRefusals, CutsAndFlippedBytesAnywhereAreRefused) {
  const std::vector<SectionSpan> spans = sectionsOf(*valid);
  for (const SectionSpan& s : spans) {
    SCOPED_TRACE("section " + s.name);
    // Cut where the section starts, inside its elements, and before its checksum's last byte.
    for (std::size_t cut : {s.start, (s.elements + s.checksum) / 2, s.end - 1}) {
      const std::vector<std::uint8_t> cutBytes(valid->begin(), valid->begin() + static_cast<std::ptrdiff_t>(cut));
      EXPECT_NE(refusalOf(cutBytes, *samples).find("truncated"), std::string::npos) << "cut at " << cut;
    }
    // A flipped bit among the elements (the checksum itself when there are none).
    std::vector<std::uint8_t> flipped = *valid;
    // With no elements the midpoint would be the first checksum byte anyway; the choice spells
    // that case out.
    const std::size_t at = s.checksum > s.elements ? (s.elements + s.checksum) / 2 : s.checksum;
    flipped[at] ^= 0x10;
    const std::string message = refusalOf(flipped, *samples);
    // The message has to name the checksum, and not the odd value the flipped bit may have
    // produced.
    EXPECT_NE(message.find("checksum"), std::string::npos) << message;
  }
}

TEST_F(GrainModelFileRefusals, EveryFileThatDoesNotHoldAUsableModelIsRefusedWithWhatIsWrong) {
  const Index T = model->frameCount();
  const auto& barred = model->barredFrames();
  // The search gives the size of the vector when no frame is barred, so the assertion guards the
  // later use as an index.
  const std::size_t aBarredFrame = static_cast<std::size_t>(std::find(barred.begin(), barred.end(), 1) - barred.begin());
  ASSERT_LT(aBarredFrame, barred.size());
  // One above the highest code in use: with 10 boundaries, codes up to 10 are defined and 11 is
  // not. It must stay below 255, which reading accepts as a code whatever the codebook's size.
  const int unusedCode = int(partsOf(*model).codebook.size()) + 1;
  ASSERT_LT(unusedCode, 255);
  // Changes the entry with this name; a name that is not there changes nothing, and the case would
  // then fail because its file is accepted.
  const auto setEntry = [](FileParts& p, const char* name, double value) {
    for (auto& entry : p.header.parameters)
      if (entry.first == name) entry.second = value;
  };
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::string message; // a part of it
  };
  std::vector<std::uint8_t> wrongMagic = *valid;
  wrongMagic[0] = 'X';
  std::vector<std::uint8_t> newer = *valid;
  // The version starts at byte 8, right after the magic, with its low byte first.
  newer[8] = static_cast<std::uint8_t>(kModelFileVersion + 1);
  // The indices pick out the place the message names. codes[T + 1] is row 1, column 1, so frame 1
  // against itself; shapes[40] is 32 + 8, band 8 of frame 1. Labels run from 0 to 3, so 4 is the
  // first bad one. A hop of 128 leaves the arrays alone but no longer yields the header's number
  // of frames from this source.
  const Case cases[] = {
      {"wrong magic", wrongMagic, "not a model file"},
      {"a newer version", newer, "newer than this plug-in reads"},
      {"another plug-in's file", craft([](FileParts& p) { p.header.plugin = "VeltraGraphPlay"; }),
       "holds a model of VeltraGraphPlay, not of VeltraGraphGrain"},
      {"another code scheme", craft([](FileParts& p) { p.header.codeScheme = "u8-floor-jsd-0"; }),
       "section header codes its distances as \"u8-floor-jsd-0\""},
      {"an FFT size not a power of two", craft([](FileParts& p) { p.header.fftSize = 300; }),
       "section header holds settings playback cannot use"},
      {"a window above the FFT size", craft([](FileParts& p) { p.header.windowSize = 512; }),
       "section header holds settings playback cannot use"},
      {"hop 0", craft([](FileParts& p) { p.header.hopSize = 0; }), "section header holds settings playback cannot use"},
      {"a frame count not the source's", craft([&](FileParts& p) { p.header.frames = T + 1; }),
       "section header holds " + std::to_string(T + 1) + " frames, not the " + std::to_string(T)},
      {"another hop than the arrays'", craft([](FileParts& p) { p.header.hopSize = 128; }), "frames, not the"},
      {"more bands than bins", craft([&](FileParts& p) { setEntry(p, "numBands", 200); }),
       "section header holds numBands 200, not a whole number in 0 .. 129"},
      {"a fraction of a cluster", craft([&](FileParts& p) { setEntry(p, "nClusters", 2.5); }), "nClusters 2.5"},
      {"a threshold that is not a number", craft([&](FileParts& p) { setEntry(p, "threshold", kNaN); }),
       "section header holds threshold nan"},
      {"no threshold", craft([](FileParts& p) { p.header.parameters.pop_back(); }), "lacks the parameter threshold"},
      {"a codebook that does not increase", craft([](FileParts& p) { std::swap(p.codebook[3], p.codebook[4]); }),
       "section codebook holds boundaries that do not increase"},
      {"a code beyond the codebook", craft([&](FileParts& p) { p.codes[1] = std::uint8_t(unusedCode); }),
       "section codes holds a code beyond its codebook"},
      {"a frame apart from itself", craft([&](FileParts& p) { p.codes[std::size_t(T + 1)] += 1; }),
       "section codes gives frame 1 a distance to itself"},
      {"a code short", craft([](FileParts& p) { p.codes.pop_back(); }), "section codes holds"},
      {"a shape of 0", craft([](FileParts& p) { p.shapes[5] = 0.0; }), "section shapes holds 0 for band 5 of frame 0"},
      {"a shape above 1", craft([](FileParts& p) { p.shapes[40] = 1.5; }), "section shapes holds 1.5 for band 8 of frame 1"},
      {"an infinite shape", craft([](FileParts& p) { p.shapes[7] = kInf; }), "section shapes holds inf"},
      {"padding that is not 1", craft([](FileParts& p) { p.shapes[31] = 0.5; }), "not the padding 1"},
      {"a shape row short", craft([](FileParts& p) { p.shapes.resize(p.shapes.size() - 32); }),
       "section shapes holds"},
      {"another cluster count than asked for", craft([](FileParts& p) { p.clusterCount = 3; }),
       "section clusterCount holds 3 clusters, not the 4 asked for"},
      {"a label at the cluster count", craft([](FileParts& p) { p.labels[9] = p.clusterCount; }),
       "section labels gives frame 9 label 4, not one of 0 .. 3"},
      {"a negative label", craft([](FileParts& p) { p.labels[0] = -1; }), "section labels gives frame 0 label -1"},
      {"a label short", craft([](FileParts& p) { p.labels.pop_back(); }),
       "section labels holds " + std::to_string(T - 1) + " elements, not " + std::to_string(T)},
      {"a barrier flag of 2", craft([](FileParts& p) { p.barred[3] = 2; }), "section barred holds 2 for frame 3"},
      {"a minimum that is not a number", craft([](FileParts& p) { p.nearest[2] = kNaN; }),
       "section nearest holds nan for frame 2"},
      {"a negative minimum", craft([](FileParts& p) { p.nearest[2] = -0.5; }), "section nearest holds -0.5"},
      {"a barred frame with a neighbour", craft([&](FileParts& p) { p.nearest[aBarredFrame] = 0.1; }),
       "a barred frame (+inf)"},
      {"a section missing", craft([](FileParts& p) { p.withoutNearest = true; }),
       "section nearest is missing (found the end)"},
      {"a section too many", craft([](FileParts& p) { p.extraSection = true; }), "section end is missing"},
  };
  for (const Case& c : cases) {
    // A file that is wrongly accepted gives an empty message, in which no expected text is found,
    // so it fails as well.
    const std::string message = refusalOf(c.bytes, *samples);
    EXPECT_NE(message.find(c.message), std::string::npos) << c.what << ": \"" << message << "\"";
  }
}

// Files whose every part lies within what reading checks, but whose contents
// agree with nothing: codes at random, labels, flags and minima at random.
// Reading accepts them, and the walk still only visits frames of the model.
TEST_F(GrainModelFileRefusals, AcceptedNonsenseStillWalksOnlyOverTheModelsFrames) {
  const Index T = model->frameCount();
  // Declared outside the loop, so each trial goes on in the sequence and gets different contents.
  std::mt19937 engine(8);
  for (int trial = 0; trial < 4; ++trial) {
    const std::vector<std::uint8_t> bytes = craft([&](FileParts& p) {
      // Counts code 0 too, so the remainder below covers 0 up to the highest code in use.
      const int codes = int(p.codebook.size()) + 1;
      for (std::size_t k = 0; k < p.codes.size(); ++k)
        p.codes[k] = engine() % 8 == 0 ? 255 : std::uint8_t(engine() % unsigned(codes));
      // Comes after the random fill because reading refuses a frame at a distance from itself. The
      // assertion after the craft checks that 1 is indeed the code of distance 0.
      for (Index t = 0; t < T; ++t) p.codes[std::size_t(t * T + t)] = std::uint8_t(1); // the code of 0
      // The file still states 4 clusters, so any label from 0 to 3 passes.
      for (auto& label : p.labels) label = std::int64_t(engine() % 4);
      for (std::size_t t = 0; t < p.barred.size(); ++t) {
        // Trial 0 has no barred frame at all; in the others about one in five is barred.
        p.barred[t] = std::uint8_t(trial > 0 && engine() % 5 == 0);
        // A barred frame has to hold +inf to be accepted. About a third of the others get +inf
        // too, and the rest a value from 0 to 0.495.
        p.nearest[t] = p.barred[t] ? kInf : (engine() % 3 == 0 ? kInf : 0.5 * double(engine() % 100) / 100.0);
      }
    });
    ASSERT_EQ(model->frameDistances().codebook().code(0.0), 1);
    std::string refused;
    GraphGrainModel nonsense(3);
    // refusalOf would drop the model, and the walk below needs it, so the message is caught here.
    try {
      nonsense = readFrom(ModelFileReader::fromBytes(bytes.data(), bytes.size()), *samples, 3);
    } catch (const ModelFileError& e) {
      refused = e.what();
    }
    ASSERT_EQ(refused, "");
    const Walk w = walk(nonsense, 800);
    for (const auto& report : w.reports) {
      // The frame reported must be one of the model's T frames, and the label one of its 4
      // clusters, however little the parts agree.
      ASSERT_GE(report[0], 0.0);
      ASSERT_LT(report[0], double(T));
      ASSERT_GE(report[1], 0.0);
      ASSERT_LT(report[1], 4.0);
    }
  }
}

// --- The client -----------------------------------------------------------------

std::shared_ptr<FakeBuffer> bufferOf(const RealVector& samples) {
  auto buffer = std::make_shared<FakeBuffer>(samples.size(), 1, kRate);
  // The samples are rounded to float, so the client analyses these values and not the doubles.
  // Files for client tests are therefore written by a client from such a buffer.
  for (Index n = 0; n < samples.size(); ++n) buffer->at(n) = float(samples[n]);
  return buffer;
}

ParameterSet clientParameters(std::shared_ptr<BufferAdaptor> source, std::shared_ptr<BufferAdaptor> report = nullptr) {
  ParameterSet params(graphGrainDescriptors());
  params.setBuffer(kSource, std::move(source));
  params.setFFT(kFFTSettings, 256, 64, -1);
  params.setLong(kNClusters, 3);
  params.setLong(kNumBands, kBands);
  params.setFloat(kRandomness, 0.5);
  // With no report buffer given, the parameter is left at its default.
  if (report) params.setBuffer(kOutputBuffer, std::move(report));
  return params;
}

// Blocks of sound and reports, RTPGHI phases from the start of their sequence.
std::vector<float> play(GraphGrainClient& client, const ParameterSet& params, FakeBuffer& report, int blocks) {
  restartStandardRand();
  std::vector<float> out;
  // The view points into this one block, which each call to process overwrites, so its contents
  // are copied out before the next call.
  std::vector<float> block(64);
  for (int b = 0; b < blocks; ++b) {
    AudioView view{block.data(), 64};
    client.process(params, nullptr, 0, &view, 1);
    out.insert(out.end(), block.begin(), block.end());
    // The report follows the sound of its block. With a report of 2 frames each block adds 64 + 2
    // floats, so 60 blocks give 3960.
    out.insert(out.end(), report.samples.begin(), report.samples.end());
  }
  return out;
}

TEST(GrainModelFileClient, AReadModelIsPublishedAndPlaysAsTheAnalysedOneWithTheClientsSeed) {
  auto report = std::make_shared<FakeBuffer>(2, 1);
  const ParameterSet params = clientParameters(bufferOf(sectionedSource()), report);
  TemporaryPath path("client");

  GraphGrainClient analysing(params, 12);
  // Nothing has been analysed yet, so writing must fail and also leave no file behind.
  const Result early = analysing.writeModel(params, path.str());
  EXPECT_EQ(early.status(), Result::Status::Error);
  EXPECT_NE(early.message().find("No model to write"), std::string::npos) << early.message();
  EXPECT_FALSE(std::filesystem::exists(path.str()));

  ASSERT_TRUE(analysing.analyze(params).ok());
  // process has not run since the analysis, so writing must find a model that is not live yet.
  ASSERT_TRUE(analysing.writeModel(params, path.str()).ok());
  const std::vector<float> expected = play(analysing, params, *report, 60);
  // Two silent results would be equal too, so the sound is checked before it is used as the
  // reference.
  ASSERT_TRUE(std::any_of(expected.begin(), expected.end(), [](float x) { return x != 0.0f; }));

  GraphGrainClient reading(params, 12);
  const Result read = reading.readModel(params, path.str());
  ASSERT_TRUE(read.ok()) << read.message();
  // Reading only makes the model ready. It becomes live in a later process call, which is why the
  // live model is still empty here and the flag is down again after play.
  EXPECT_TRUE(reading.freshModelReady());
  EXPECT_FALSE(reading.liveModel().analysed());
  // Exact equality is possible because both clients have seed 12 and play restarts the shared
  // random sequence.
  EXPECT_EQ(play(reading, params, *report, 60), expected);
  EXPECT_FALSE(reading.freshModelReady());
  EXPECT_EQ(reading.liveModel().labels(), analysing.liveModel().labels());
}

TEST(GrainModelFileClient, ARefusedFileLeavesTheLiveModelAndTheFlagAlone) {
  const RealVector sourceA = sectionedSource(5);
  const ParameterSet paramsA = clientParameters(bufferOf(sourceA));
  TemporaryPath fileA("source-a");
  {
    // This client exists only to make the file, which stays on disk as long as fileA does.
    GraphGrainClient writer(paramsA, 1);
    ASSERT_TRUE(writer.analyze(paramsA).ok());
    ASSERT_TRUE(writer.writeModel(paramsA, fileA.str()).ok());
  }
  // The same sound a little louder: same length and rate, other samples.
  const ParameterSet paramsB = clientParameters(bufferOf(sectionedSource(5, 0.6)));
  // Keeps the source the file was made from, so the FFT size is the only thing left to refuse.
  ParameterSet smallFFT = paramsA;
  smallFFT.setLong(kMaxFFTSize, 128);
  smallFFT.setFFT(kFFTSettings, 128, 64, -1);
  // Nothing is ever written to this path.
  TemporaryPath missing("missing");
  struct Case {
    const char* what;
    const ParameterSet* params;
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {"another source", &paramsB, fileA.str(), "it was made from another sound"},
      {"no such file", &paramsA, missing.str(), "Cannot read the model file " + missing.str()},
      {"an FFT size above the instance's", &smallFFT, fileA.str(), "above this instance's maxFFTSize 128"},
  };
  GraphGrainClient client(paramsB, 1);
  ASSERT_TRUE(client.analyze(paramsB).ok());
  std::vector<float> block(64);
  AudioView view{block.data(), 64};
  // Makes the analysed model live and lowers the flag. Without this call the flag would still be
  // up from the analysis, and the checks in the loop could not tell whether a refused file had
  // raised it.
  client.process(paramsB, nullptr, 0, &view, 1);
  // Copies and not references, because a later process call may replace the live model.
  const std::vector<std::int64_t> labels = client.liveModel().labels();
  const std::uint64_t digest = client.liveModel().origin().sourceDigest;
  for (const Case& c : cases) {
    // The parameters of the case go to this call alone; the client was built with paramsB and goes
    // on playing with them.
    const Result result = client.readModel(*c.params, c.path);
    EXPECT_EQ(result.status(), Result::Status::Error) << c.what;
    EXPECT_NE(result.message().find(c.message), std::string::npos) << c.what << ": " << result.message();
    EXPECT_FALSE(client.freshModelReady()) << c.what;
    // If a refused model had been handed over after all, this call would make it live, and the
    // digest of the other source would show it.
    client.process(paramsB, nullptr, 0, &view, 1);
    EXPECT_EQ(client.liveModel().origin().sourceDigest, digest) << c.what;
    EXPECT_EQ(client.liveModel().labels(), labels) << c.what;
  }
}

} // namespace
} // namespace veltra::client::graphgrain::testing
