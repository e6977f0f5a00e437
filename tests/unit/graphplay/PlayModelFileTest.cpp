/*
 * Takes a graph play model through its file form and back, and checks that the result plays
 * exactly as a fresh analysis of the same samples. The lower-level tests write a model to a
 * temporary file, hold its bytes in memory and read them with the source samples and a seed, which
 * yields either a model or the text of a refusal. Damaged bytes and altered parts written anew go
 * down the same reading path, so each refusal is matched against a piece of its message. The last
 * tests drive the client: analyse, write, read into a second client, then process blocks and
 * compare the sound. Comparisons of walks and sound need equal samples, settings and seeds, since
 * they allow no tolerance.
 */
#include "clients/graphplay/PlayModelFile.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "clients/graphplay/GraphPlayClient.hpp"
#include "tests/unit/support/FakeBuffer.hpp"
#include "tests/unit/support/TestSignals.hpp"

namespace veltra::client::graphplay {
namespace {

using algorithm::CodeMatrix;
using algorithm::DistanceCodebook;
using veltra::test::FakeBuffer;
using Bytes = std::vector<std::uint8_t>;

constexpr double kRate = 44100.0;
// An FFT size of 1024 gives 1024 / 2 + 1 = 513 bins, the limit that the band counts in the crafted
// headers are measured against.
const SpectralSettings kSettings{1024, 256, 1024};
constexpr Index kBands = 40;
constexpr double kThreshold = 0.3;
constexpr double kPi = 3.14159265358979323846;

// Two tones that take turns, with a little noise: frames fall into groups
// that sound alike, so the walk has edges to take at most thresholds.
std::vector<float> sourceSamples(Index length, unsigned seed) {
  // The tone changes every 4410 samples, a tenth of a second at 44100. Noise is drawn once per
  // sample in order, so the same seed gives the same signal again, and a shorter length gives its
  // beginning.
  std::vector<float> out(static_cast<std::size_t>(length));
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> noise(-0.02f, 0.02f);
  for (Index n = 0; n < length; ++n) {
    const double f = (n / 4410) % 2 == 0 ? 440.0 : 660.0;
    out[static_cast<std::size_t>(n)] =
        static_cast<float>(0.5 * std::sin(2.0 * kPi * f * static_cast<double>(n) / kRate)) + noise(random);
  }
  return out;
}

// Every float is exact as a double, so equal float signals give equal vectors here, and with them
// equal digests.
RealVector asDoubles(const std::vector<float>& samples) {
  RealVector out(static_cast<Index>(samples.size()));
  for (std::size_t i = 0; i < samples.size(); ++i) out[static_cast<Index>(i)] = samples[i];
  return out;
}

// The build takes a copy of the samples, and the origin is added by hand from the same vector. The
// digest must be over exactly the samples later given to the reader, or the file would name
// another source.
GraphPlayModel analysedModel(const RealVector& samples, std::uint32_t seed) {
  GraphPlayModel model(seed);
  model.build(RealVector(samples), static_cast<int>(kRate), kSettings, kBands, kThreshold);
  model.setOrigin(ModelOrigin{kRate, samples.size(), sourceDigest(samples.data(), samples.size())});
  return model;
}

// The random number keeps test processes that run side by side out of each other's files. It is
// drawn on each call, so a caller must keep the string to find its file again.
std::string tempPath(const std::string& name) {
  return (std::filesystem::temp_directory_path() /
          ("veltra-play-" + std::to_string(std::random_device{}()) + "-" + name))
      .string();
}

// A file that cannot be opened gives an empty vector rather than an error, which then shows up in
// the comparison that uses the bytes.
Bytes fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes writtenBytes(const GraphPlayModel& model) {
  const std::string path = tempPath("model.vgm");
  {
    // The inner scope ends the writer's life before the file is read back and removed.
    ModelFileWriter writer(path);
    writePlayModel(model, writer);
    writer.commit();
  }
  Bytes bytes = fileBytes(path);
  std::filesystem::remove(path);
  return bytes;
}

// What ModelStorage does with a file, from the bytes on: the model, or the refusal.
struct ReadOutcome {
  // Null exactly when reading threw a ModelFileError; refusal then holds its message and is
  // otherwise left empty.
  std::unique_ptr<GraphPlayModel> model;
  std::string refusal;
};
// Only ModelFileError counts as a refusal. Other exceptions pass through and fail the test, so a
// damaged file that upsets the reader in some other way is not mistaken for one refused properly.
ReadOutcome readBytes(const Bytes& bytes, const RealVector& samples, std::uint32_t seed) {
  ReadOutcome outcome;
  try {
    ModelFileReader reader = ModelFileReader::fromBytes(bytes.data(), bytes.size());
    const ModelFileHeader& header = reader.readHeader(kPlayPluginName);
    GraphPlayModel model = readPlayModel(reader, header, samples, GraphPlayModel(seed));
    // The model is handed out only once finish has passed, so a file whose parts all read well but
    // which goes wrong at its end still comes out as refused.
    reader.finish();
    outcome.model = std::make_unique<GraphPlayModel>(std::move(model));
  } catch (const ModelFileError& e) {
    outcome.refusal = e.what();
  }
  return outcome;
}

// Knob turns that reach every branch of the walk: restarts, thresholds on
// and off the codebook's boundaries (0 included), bars that outlast runs.
std::vector<Index> walk(GraphPlayModel& model, int hops, std::vector<ComplexRowMatrix>* spectra = nullptr) {
  const double boundary = model.frameDistances().codebook().lower(40);
  const double thresholds[] = {kThreshold, boundary, std::nextafter(boundary, 1.0), 0.0, 0.12, 0.5};
  std::vector<Index> frames;
  ComplexRowMatrix frame(1, model.binCount());
  for (int hop = 0; hop < hops; ++hop) {
    // Each control changes at its own pace, so the combinations vary. At hop 1000 the start is 1 *
    // 0.3, the threshold is entry 6 % 6 = 0 (kThreshold), minDur is 1 + 2 = 3 and forget is 1 + 3
    // = 4. From hop 2800 on the start is above 1, which a walk of 4000 hops therefore covers too.
    const WalkControls controls{(hop / 700) * 0.3, thresholds[(hop / 150) % 6], 1 + hop / 400 % 4, 3, 1 + hop / 300 % 9};
    frames.push_back(model.advance(controls));
    // Taken after the advance, so the spectrum belongs to the frame just added. Every 37th hop
    // keeps the memory small: 4000 hops give 109 spectra.
    if (spectra != nullptr && hop % 37 == 0) {
      model.fillSpectrum(frame);
      spectra->push_back(frame);
    }
  }
  return frames;
}

// Everything is made anew for each test. A test may play the original, while bytes stays the file
// of the analysis before its first hop.
class PlayModelFile : public ::testing::Test {
protected:
  void SetUp() override {
    samples = asDoubles(sourceSamples(30000, 3));
    original = std::make_unique<GraphPlayModel>(analysedModel(samples, 5));
    bytes = writtenBytes(*original);
  }

  RealVector samples;
  std::unique_ptr<GraphPlayModel> original;
  Bytes bytes;
};

TEST_F(PlayModelFile, ReadBackEqualsTheModelWrittenAndWalksAsAFreshAnalysis) {
  // The walk state of the model written is not kept: played first, it still
  // reads back as the fresh analysis does.
  walk(*original, 900);
  const Bytes played = writtenBytes(*original);
  EXPECT_EQ(played, bytes);

  // The reader fills a model made with this seed. It has to be the seed of the fresh model below,
  // or the two walks would draw different jumps.
  ReadOutcome read = readBytes(played, samples, 5);
  ASSERT_TRUE(read.model) << read.refusal;
  const GraphPlayModel& back = *read.model;
  const GraphPlayModel& model = *original;
  const Index T = model.frameCount();
  // 30000 / 256 is 117 in whole numbers, so there are 118 frames.
  ASSERT_EQ(T, 30000 / 256 + 1);
  EXPECT_TRUE(back.analysed());
  EXPECT_TRUE(back.fromSource());
  EXPECT_EQ(back.frameCount(), T);
  EXPECT_EQ(back.binCount(), model.binCount());
  EXPECT_EQ(back.windowSize(), model.windowSize());
  EXPECT_EQ(back.hopSize(), model.hopSize());
  EXPECT_EQ(back.fftSize(), model.fftSize());
  EXPECT_EQ(back.frameDistances().codebook(), model.frameDistances().codebook());
  EXPECT_EQ(back.frameDistances().codes(), model.frameDistances().codes());
  // No section of the file holds spectra. The model read has to get them from the samples, and
  // they must equal the original's bit for bit.
  EXPECT_EQ(back.spectrogram(), model.spectrogram());
  for (Index f = 0; f < T; ++f) {
    // The file keeps codes and shapes but no distances as doubles, so exact equality shows that
    // the values worked out after reading are the very ones of the analysis.
    for (Index g = 0; g < T; ++g) ASSERT_EQ(back.distance(f, g), model.distance(f, g)) << f << ", " << g;
    ASSERT_EQ(back.nearestOther(f), model.nearestOther(f)) << f;
  }
  EXPECT_EQ(back.analysis().sampleRate, 44100);
  EXPECT_EQ(back.analysis().numBands, kBands);
  EXPECT_EQ(back.analysis().threshold, kThreshold);
  EXPECT_EQ(back.analysis().origin.sampleRate, kRate);
  EXPECT_EQ(back.analysis().origin.sourceFrames, samples.size());
  EXPECT_EQ(back.analysis().origin.sourceDigest, sourceDigest(samples.data(), samples.size()));
  EXPECT_EQ(back.activeThreshold(), kThreshold);
  // The state before a first hop: no start taken yet (-1), frame 0 and an empty run, although the
  // model written had played 900 hops.
  EXPECT_EQ(back.lastStartFrame(), -1);
  EXPECT_EQ(back.currentFrame(), 0);
  EXPECT_EQ(back.runLength(), 0);

  GraphPlayModel fresh = analysedModel(samples, 5);
  // Moves out of the object that back refers to, so the comparisons through back have to come
  // before this line.
  GraphPlayModel again = std::move(*read.model);
  std::vector<ComplexRowMatrix> freshSpectra, againSpectra;
  const std::vector<Index> freshFrames = walk(fresh, 4000, &freshSpectra);
  const std::vector<Index> againFrames = walk(again, 4000, &againSpectra);
  EXPECT_EQ(againFrames, freshFrames);
  EXPECT_EQ(againSpectra, freshSpectra);
  // The walk has something to prove: it jumped, and not only to frame 0.
  int jumps = 0;
  for (std::size_t i = 1; i < freshFrames.size(); ++i) {
    // Counts frames that neither follow the one before nor are 0. With 118 frames, 40 to 41 and
    // 117 to 0 are playing on, 40 to 0 may be the fallback of a jump without target, and 40 to 90
    // counts. The start changes only five times in 4000 hops, so restarts alone cannot reach the
    // 50 asked for.
    jumps += freshFrames[i] != (freshFrames[i - 1] + 1) % T && freshFrames[i] != 0;
  }
  EXPECT_GT(jumps, 50);
}

TEST_F(PlayModelFile, HeaderNamesTheAnalysis) {
  ModelFileReader reader = ModelFileReader::fromBytes(bytes.data(), bytes.size());
  const ModelFileHeader& header = reader.readHeader(kPlayPluginName);
  // Spelled out rather than compared with kPlayPluginName: a change of that constant would alter
  // writer and reader together, and this line would notice it.
  EXPECT_EQ(header.plugin, "VeltraGraphPlay");
  EXPECT_EQ(header.codeScheme, kPlayCodeScheme);
  EXPECT_EQ(header.frames, original->frameCount());
  EXPECT_EQ(header.windowSize, 1024);
  EXPECT_EQ(header.hopSize, 256);
  EXPECT_EQ(header.fftSize, 1024);
  EXPECT_EQ(header.parameter("numBands"), kBands);
  EXPECT_EQ(header.parameter("threshold"), kThreshold);
  EXPECT_EQ(header.origin.sourceDigest, sourceDigest(samples.data(), samples.size()));
  // The codes and the shapes, and a few kilobytes besides: nothing the
  // model does not hold itself.
  const auto T = static_cast<double>(original->frameCount());
  // For 118 frames the limit is 13924 + 37760 + 4096 = 55780 bytes. A stored spectrogram of 118 *
  // 513 complex doubles would alone take 968544, so it could not slip in unnoticed.
  EXPECT_LT(static_cast<double>(bytes.size()), T * T + 8.0 * T * kBands + 4096.0);
}

TEST_F(PlayModelFile, HandMadeModelsAreNotWritten) {
  // Two models with no source analysis behind them: one built from matrices of the right shape
  // with usable settings, and one never built at all. Both must be turned down by writePlayModel
  // itself, before any commit.
  GraphPlayModel handMade(1);
  handMade.build(original->spectrogram(), RealMatrix::Zero(original->frameCount(), original->frameCount()),
                 kSettings, 0.3);
  const std::string path = tempPath("handmade.vgm");
  ModelFileWriter writer(path);
  EXPECT_THROW(writePlayModel(handMade, writer), ModelFileError);
  EXPECT_THROW(writePlayModel(GraphPlayModel(1), writer), ModelFileError);
}

// The sections of a file as written: where each begins and where its
// elements lie (the preamble is 16 bytes).
struct Section {
  std::string name;
  // Offsets from the start of the file. The elements lie from data up to end - 8, and the last 8
  // bytes of the section come after them.
  std::size_t begin = 0, data = 0, end = 0;
};
// Steps from section to section by the lengths each one states, which are taken as they stand, so
// it is meant for complete files from the writer. For "codes" with 13924 elements of one byte,
// data is at + 12 + 5 and end is 13924 + 8 bytes further on.
std::vector<Section> sectionsOf(const Bytes& bytes) {
  std::vector<Section> sections;
  std::size_t at = 16;
  while (at < bytes.size()) {
    Section s;
    s.begin = at;
    // The name length takes two bytes, the low one first. After the name come one byte that is
    // skipped here, the element size in one byte and the count in eight, hence the offsets 4 and
    // 12 below.
    const std::size_t nameLength = bytes[at] | (bytes[at + 1] << 8);
    s.name.assign(reinterpret_cast<const char*>(&bytes[at + 2]), nameLength);
    const std::size_t elementSize = bytes[at + 2 + nameLength + 1];
    std::uint64_t count = 0;
    std::memcpy(&count, &bytes[at + 4 + nameLength], 8); // little-endian hosts only, as the tests run
    s.data = at + 12 + nameLength;
    s.end = s.data + static_cast<std::size_t>(count) * elementSize + 8;
    sections.push_back(s);
    at = s.end;
  }
  return sections;
}

TEST_F(PlayModelFile, DamagedFilesAreRefusedWithTheirProblem) {
  const std::vector<Section> sections = sectionsOf(bytes);
  ASSERT_EQ(sections.size(), 5u);
  EXPECT_EQ(sections[0].name, "header");
  EXPECT_EQ(sections[1].name, "codebook");
  EXPECT_EQ(sections[2].name, "shapes");
  EXPECT_EQ(sections[3].name, "codes");
  EXPECT_EQ(sections[4].name, "end");
  // Ending exactly at the file's size shows that the layout assumed by sectionsOf holds, so the
  // damage below hits the bytes it is meant for.
  ASSERT_EQ(sections[4].end, bytes.size());

  struct Case {
    std::string what;
    Bytes file;
    // A piece of text the refusal must contain, so that a file turned down for some other reason
    // does not pass.
    std::string problem;
  };
  std::vector<Case> cases;
  for (const Section& s : sections) {
    // The cut before the header leaves just the 16 bytes of preamble. The cut before the end
    // marker leaves all data sections whole, and even that must count as truncated.
    cases.push_back({"cut before " + s.name, Bytes(bytes.begin(), bytes.begin() + s.begin), "truncated"});
    cases.push_back({"cut inside " + s.name, Bytes(bytes.begin(), bytes.begin() + s.end - 1), "truncated"});
    Bytes flipped = bytes;
    // The middle of its elements; the end marker has none: a byte of its name.
    const bool empty = s.data == s.end - 8;
    // One bit changes. In the end marker it is in the first letter of the name, which turns "end"
    // into "und", so that refusal is about the missing end and not a checksum.
    flipped[empty ? s.begin + 2 : (s.data + s.end - 8) / 2] ^= 0x10;
    cases.push_back({"flipped byte in " + s.name, flipped, s.name == "end" ? "end" : "checksum"});
  }
  Bytes magic = bytes;
  magic[0] = 'X';
  cases.push_back({"wrong magic", magic, "not a model file"});
  Bytes newer = bytes;
  // Byte 8 of the preamble holds the version; one above the current is the nearest version that
  // has to be refused.
  newer[8] = static_cast<std::uint8_t>(kModelFileVersion + 1);
  cases.push_back({"newer version", newer, "newer than this plug-in reads"});
  Bytes trailing = bytes;
  trailing.push_back(0);
  cases.push_back({"data after the end", trailing, "after its end"});

  for (const Case& c : cases) {
    const ReadOutcome read = readBytes(c.file, samples, 1);
    EXPECT_FALSE(read.model) << c.what;
    EXPECT_NE(read.refusal.find(c.problem), std::string::npos) << c.what << ": " << read.refusal;
  }
}

// The parts of a file, to be altered and written with valid checksums.
struct Parts {
  ModelFileHeader header;
  std::vector<double> codebook;
  std::vector<double> shapes; // T rows of 40 bands
  std::vector<std::uint8_t> codes;

  Bytes write() const {
    const std::string path = tempPath("crafted.vgm");
    {
      ModelFileWriter writer(path);
      // The order has to be the one partsOf reads in: header, codebook, shapes, codes.
      writer.writeHeader(header);
      writer.writeArray("codebook", codebook);
      writer.writeArray("shapes", shapes);
      writer.writeArray("codes", codes);
      writer.commit();
    }
    Bytes bytes = fileBytes(path);
    std::filesystem::remove(path);
    return bytes;
  }
};

// Does not call finish, as only the parts are wanted; the crafted-files test checks that writing
// them again gives the same bytes.
Parts partsOf(const Bytes& bytes) {
  ModelFileReader reader = ModelFileReader::fromBytes(bytes.data(), bytes.size());
  Parts parts;
  parts.header = reader.readHeader(kPlayPluginName);
  parts.codebook = reader.readArray<double>("codebook", 255);
  parts.shapes = reader.readArray<double>("shapes", std::uint64_t{1} << 40);
  parts.codes = reader.readArray<std::uint8_t>("codes", std::uint64_t{1} << 40);
  return parts;
}

// A name that is not in the header changes nothing. The file would then be a genuine one, and the
// case using it would fail because it is read.
void setParameter(Parts& p, const std::string& name, double value) {
  for (auto& entry : p.header.parameters) {
    if (entry.first == name) entry.second = value;
  }
}

TEST_F(PlayModelFile, CraftedFilesWithValidChecksumsAreRefused) {
  // Since the unaltered parts give back the same file, each refusal below can only come from the
  // alteration made in its case.
  const Parts genuine = partsOf(bytes);
  ASSERT_EQ(genuine.write(), bytes); // the parts make the file again
  const auto T = static_cast<std::size_t>(genuine.header.frames);
  const auto last = static_cast<std::uint8_t>(genuine.codebook.size()); // the highest code in use

  struct Case {
    const char* what;
    std::function<void(Parts&)> alter;
    const char* problem;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Codes lie column by column, so 5 * T + 9 is row 9 of column 5. Shapes lie frame by frame, so
  // 40 * 3 + 2 is band 2 of frame 3; the messages expected name these places. For the bands, 514
  // is one more than the 513 bins, while 48 is a usable count that would need 118 * 48 = 5664
  // shapes where the file has 4720.
  const Case cases[] = {
      {"another plug-in", [](Parts& p) { p.header.plugin = "VeltraGraphGrain"; }, "a model of VeltraGraphGrain"},
      {"another code scheme", [](Parts& p) { p.header.codeScheme = "u16-jsd-9"; }, "keeps its distances as u16-jsd-9"},
      {"frames beyond T", [](Parts& p) { p.header.frames += 1; }, "frames, not the"},
      {"frames below T", [](Parts& p) { p.header.frames -= 1; }, "frames, not the"},
      {"another source length", [](Parts& p) { p.header.origin.sourceFrames += 7; }, "names a source of"},
      {"unusable sample rate", [](Parts& p) { p.header.origin.sampleRate = 1e300; }, "unusable sample rate"},
      {"hop 0", [](Parts& p) { p.header.hopSize = 0; }, "settings playback cannot use"},
      {"FFT size not a power of two", [](Parts& p) { p.header.fftSize = 1500; }, "settings playback cannot use"},
      {"FFT size below the window", [](Parts& p) { p.header.windowSize = 2048; }, "settings playback cannot use"},
      {"bands beyond the bins", [](Parts& p) { setParameter(p, "numBands", 514); }, "numBands 514"},
      {"negative bands", [](Parts& p) { setParameter(p, "numBands", -1); }, "numBands -1"},
      {"fractional bands", [](Parts& p) { setParameter(p, "numBands", 2.5); }, "numBands 2.5"},
      {"no band count", [](Parts& p) { p.header.parameters.erase(p.header.parameters.begin()); }, "numBands"},
      {"threshold not a number", [nan](Parts& p) { setParameter(p, "threshold", nan); }, "threshold nan"},
      {"codebook not increasing", [](Parts& p) { std::swap(p.codebook[5], p.codebook[6]); }, "do not increase"},
      {"codebook without 0", [](Parts& p) { p.codebook[0] = -1.0; }, "does not begin with"},
      {"codebook with NaN", [nan](Parts& p) { p.codebook.back() = nan; }, "not finite"},
      {"codebook of one boundary", [](Parts& p) { p.codebook.resize(1); }, "does not begin with"},
      {"a code beyond the codebook",
       [last, T](Parts& p) {
         // Code last + 1 is beyond the codebook unless it is 255, a code that the reader lets
         // through, as the next test shows. With last at 254, one boundary is dropped instead, so
         // that 254 itself lies beyond the 253 that remain.
         if (last < 254) p.codes[3 * T + 1] = static_cast<std::uint8_t>(last + 1);
         else p.codebook.pop_back(), p.codes[3 * T + 1] = last;
       },
       "beyond the codebook"},
      {"a code below that of 0", [T](Parts& p) { p.codes[5 * T + 9] = 0; }, "below that of 0 in column 5"},
      {"a diagonal entry not 0", [T](Parts& p) { p.codes[7 * T + 7] = 9; }, "on the diagonal at frame 7"},
      {"a shape of 0", [](Parts& p) { p.shapes[40 * 3 + 2] = 0.0; }, "holds 0 for band 2 of frame 3"},
      {"a shape above 1", [](Parts& p) { p.shapes[40 * 4] = 1.5; }, "holds 1.5 for band 0 of frame 4"},
      {"an infinite shape", [](Parts& p) { p.shapes[40 * 4] = HUGE_VAL; }, "holds inf"},
      {"a shape row short", [](Parts& p) { p.shapes.resize(p.shapes.size() - 40); }, "values, not"},
      {"bands of another stride", [](Parts& p) { setParameter(p, "numBands", 48); }, "values, not"},
      {"one code short", [](Parts& p) { p.codes.pop_back(); }, "codes, not"},
      {"one code over", [](Parts& p) { p.codes.push_back(1); }, "more than"},
  };
  for (const Case& c : cases) {
    // Each case starts from an unaltered copy, so alterations do not add up.
    Parts crafted = genuine;
    c.alter(crafted);
    const ReadOutcome read = readBytes(crafted.write(), samples, 1);
    EXPECT_FALSE(read.model) << c.what;
    EXPECT_NE(read.refusal.find(c.problem), std::string::npos) << c.what << ": " << read.refusal;
  }
}

// Codes and shapes that pass every check but say nothing true of the source
// (random, the codes not even symmetric): the model plays on, every frame
// within T.
TEST_F(PlayModelFile, AnyCodesThatPassPlayWithinTheSource) {
  Parts crafted = partsOf(bytes);
  const auto T = static_cast<std::size_t>(crafted.header.frames);
  std::mt19937 random(11);
  // Starts at 1, the code of distance 0, because code 0 is refused as below it.
  std::uniform_int_distribution<int> code(1, static_cast<int>(crafted.codebook.size()));
  for (std::size_t i = 0; i < crafted.codes.size(); ++i) {
    // Indexes divisible by T + 1 are the diagonal: with 118 frames 0, 119, 238 and so on. They
    // must hold the code of 0 or the file would be refused. About a third of the others become
    // 255.
    crafted.codes[i] = i % (T + 1) == 0 ? 1 : static_cast<std::uint8_t>(random() % 3 == 0 ? 255 : code(random));
  }
  // The lower end is the smallest double above 0, since a shape of exactly 0 is refused. NaN, put
  // in for about one value in five, is accepted.
  std::uniform_real_distribution<double> share(std::numeric_limits<double>::denorm_min(), 1.0);
  for (double& value : crafted.shapes) value = random() % 5 == 0 ? std::nan("") : share(random);
  ReadOutcome read = readBytes(crafted.write(), samples, 1);
  ASSERT_TRUE(read.model) << read.refusal;
  for (Index frame : walk(*read.model, 3000)) ASSERT_TRUE(frame >= 0 && frame < static_cast<Index>(T));
}

// A client with its parameters, set the same way for each instance, so that two players differ
// only in their source and in how they come by a model.
struct Player {
  explicit Player(std::shared_ptr<BufferAdaptor> source) : params(GraphPlayClient::descriptors()), client(params) {
    params.setBuffer(kSource, std::move(source));
    params.setFFT(kFFTSettings, 1024, 256, -1);
    params.setLong(kNumBands, kBands);
    params.setFloat(kThreshold, 0.2);
    params.setLong(kMinDur, 2);
    params.setLong(kMinDist, 3);
    // A fixed seed for all players: without it, equal models could still take different jumps and
    // the sound could not be compared.
    client.setAnalysisSeed(17);
  }
  // Runs the client without input, 64 samples at a time. 400 blocks are 25600 samples, the length
  // of 100 hops of 256.
  std::vector<float> play(int blocks) {
    std::vector<float> out;
    std::vector<float> block(64);
    for (int b = 0; b < blocks; ++b) {
      AudioView view{block.data(), 64};
      client.process(params, nullptr, 0, &view, 1);
      out.insert(out.end(), block.begin(), block.end());
    }
    return out;
  }
  // Declared before client, because members are made in this order and the client's constructor
  // takes params.
  ParameterSet params;
  GraphPlayClient client;
};

class PlayModelFileClient : public ::testing::Test {
protected:
  // Removing a path that does not exist is no error, so tests that never write the file can end
  // here as well.
  void TearDown() override { std::filesystem::remove(path); }
  std::shared_ptr<FakeBuffer> source = FakeBuffer::mono(sourceSamples(30000, 3));
  std::string path = tempPath("client.vgm");
};

TEST_F(PlayModelFileClient, WriteNeedsAModelAndAPlaceForIt) {
  Player player(source);
  const Result none = player.client.writeModel(player.params, path);
  EXPECT_EQ(none.status(), Result::Status::Error);
  EXPECT_NE(none.message().find("No model to write"), std::string::npos) << none.message();
  EXPECT_FALSE(std::filesystem::exists(path));

  ASSERT_TRUE(player.client.analyze(player.params).ok());
  // Nothing has been written at path, so the folder this name asks for does not exist and the file
  // cannot be created.
  const std::string nowhere = (std::filesystem::path(path) / "no-such-folder" / "m.vgm").string();
  const Result unwritable = player.client.writeModel(player.params, nowhere);
  EXPECT_EQ(unwritable.status(), Result::Status::Error);
  EXPECT_NE(unwritable.message().find("Cannot write the model file " + nowhere), std::string::npos)
      << unwritable.message();
}

TEST_F(PlayModelFileClient, ReadPublishesAModelThatPlaysAsTheAnalysis) {
  Player analysing(source);
  ASSERT_TRUE(analysing.client.analyze(analysing.params).ok());
  // Written while waiting for the hand-over: the newest model is the one.
  ASSERT_TRUE(analysing.client.writeModel(analysing.params, path).ok());
  const std::vector<float> analysed = analysing.play(400);

  // This player never analyses: its model comes from the file alone. Both are compared from their
  // first block on, so the walks start from the same state.
  Player reading(source);
  const Result read = reading.client.readModel(reading.params, path);
  ASSERT_TRUE(read.ok()) << read.message();
  // Asked before the first block: reading leaves the model waiting to be handed over. The live
  // models are compared only after both players have processed audio.
  EXPECT_TRUE(reading.client.freshModelReady());
  EXPECT_EQ(reading.play(400), analysed);
  EXPECT_EQ(reading.client.liveModel().frameDistances().codes(), analysing.client.liveModel().frameDistances().codes());
}

TEST_F(PlayModelFileClient, ReadOfAnotherSourcesFileLeavesTheLiveModel) {
  Player writer(source);
  ASSERT_TRUE(writer.client.analyze(writer.params).ok());
  ASSERT_TRUE(writer.client.writeModel(writer.params, path).ok());

  struct Case {
    const char* what;
    std::vector<float> samples;
    double rate;
  };
  // One sample in 30000 differs while length and rate agree, so only the digest can tell this
  // sound from the one in the file.
  std::vector<float> oneSampleChanged = sourceSamples(30000, 3);
  oneSampleChanged[12345] += 0.25f;
  // The shorter sound is the beginning of the same signal, and the last case has the very same
  // samples at another rate.
  const Case cases[] = {
      {"other samples", oneSampleChanged, kRate},
      {"another length", sourceSamples(29000, 3), kRate},
      {"another rate", sourceSamples(30000, 3), 48000.0},
  };
  for (const Case& c : cases) {
    Player other(FakeBuffer::mono(c.samples, c.rate));
    // The player gets a model of its own first, and playing makes it live, so there is something
    // that the failed read must leave alone.
    ASSERT_TRUE(other.client.analyze(other.params).ok()) << c.what;
    const std::vector<float> before = other.play(50);
    const Index frames = other.client.liveModel().frameCount();
    const Result result = other.client.readModel(other.params, path);
    EXPECT_EQ(result.status(), Result::Status::Error) << c.what;
    EXPECT_NE(result.message().find("made from another sound"), std::string::npos) << c.what << ": "
                                                                                     << result.message();
    EXPECT_FALSE(other.client.freshModelReady()) << c.what;
    // One more block gives a model published by mistake the chance to go live before the live one
    // is looked at.
    other.play(1);
    // The shorter sound has 29000 / 256 + 1 = 114 frames against the file's 118, so a swap would
    // show here. In the other cases the counts are equal, and the check of freshModelReady above
    // is the one that tells.
    EXPECT_EQ(other.client.liveModel().frameCount(), frames) << c.what;
    EXPECT_TRUE(other.client.liveModel().analysed()) << c.what;
  }
}

} // namespace
} // namespace veltra::client::graphplay
