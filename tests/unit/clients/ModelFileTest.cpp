// The model file container: every element type and the header's entries come
// back bit for bit; every damaged or cut file is refused with a message that
// names the problem, before anything is allocated for it; the writer never
// leaves a partial file under the target's name nor a temporary behind.
#include "clients/ModelFile.hpp"
#include "tests/unit/support/AllocationCounter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace veltra::client {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// A fresh folder of its own, removed with everything in it.
class TempFolder {
public:
  // Two draws from the random device go into the name, so that tests running at the same time are
  // unlikely to meet in one folder.
  TempFolder() {
    std::random_device entropy;
    path_ = fs::temp_directory_path() / ("veltra-model-file-test-" + std::to_string(entropy()) + "-" +
                                         std::to_string(entropy()));
    fs::create_directories(path_);
  }
  ~TempFolder() {
    // The overload that takes an error code reports a failed removal there instead of throwing,
    // which in a destructor would end the program.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  // Directory iteration has no specified order, so the names are sorted to let callers compare
  // them with a fixed list.
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(path_)) found.push_back(entry.path().filename().string());
    std::sort(found.begin(), found.end());
    return found;
  }

private:
  fs::path path_;
};

// The stream buffer iterators take the bytes raw, whitespace included. A file that cannot be
// opened gives an empty vector rather than an error, so a missing file shows up as a failed
// comparison in the caller.
Bytes readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Compares representations, not values: with == a NaN would differ from itself and -0.0 would
// equal 0.0. The test for empty keeps a possibly null data() away from memcmp.
template <class T>
bool sameBits(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The message of the ModelFileError `read` throws, or "" when it reads through.
std::string refusal(const std::function<void()>& read) {
  // Only ModelFileError counts as a refusal. Another exception, such as std::bad_alloc, passes
  // through and fails the test that called.
  try {
    read();
  } catch (const ModelFileError& e) {
    return e.what();
  }
  return "";
}

constexpr const char* kPlugin = "VeltraTest";

// The digest has its top bit set, so it is negative when held as the signed 64-bit integer of a
// header entry. It must come back unchanged and not be taken for a bad size.
ModelFileHeader fixtureHeader() {
  ModelFileHeader h;
  h.plugin = kPlugin;
  h.codeScheme = "u8-test-1";
  h.windowSize = 64;
  h.hopSize = 16;
  h.fftSize = 128;
  h.frames = 3;
  h.origin = {44100.0, 80, 0xfedcba9876543210ull};
  h.parameters = {{"bands", 40.0}, {"threshold", 0.25}};
  return h;
}

// The lengths matter to the tests below: five codes are one too many for a bound of 4 and one too
// few for an exact count of 6.
const std::vector<std::uint8_t> kCodes = {0, 1, 2, 200, 255};
const std::vector<std::int32_t> kLabels = {-1, 0, 7};
const std::vector<double> kSpectra = {0.5, -0.0, 1e300};
constexpr std::uint64_t kSeed = 0x0123456789abcdefull;

// The sections must be read back in this same order, as readFixture does. Committing is left to
// the caller, so that tests can look at the state before it or abandon the writer.
void writeFixture(ModelFileWriter& writer) {
  writer.writeHeader(fixtureHeader());
  writer.writeArray("codes", kCodes);
  writer.writeArray("labels", kLabels);
  writer.writeArray("spectra", kSpectra);
  writer.writeValue("seed", kSeed);
}

// Reads the fixture as a plug-in would, checking what it gets.
void readFixture(ModelFileReader& reader, std::uint64_t bound = 100) {
  // The first section that is refused throws, which skips the rest, so the message a test sees
  // belongs to the earliest problem in the file. The bound applies to the three arrays but not to
  // the header or the seed.
  reader.readHeader(kPlugin);
  EXPECT_EQ(reader.readArray<std::uint8_t>("codes", bound), kCodes);
  EXPECT_EQ(reader.readArray<std::int32_t>("labels", bound), kLabels);
  EXPECT_TRUE(sameBits(reader.readArray<double>("spectra", bound), kSpectra));
  EXPECT_EQ(reader.readValue<std::uint64_t>("seed"), kSeed);
  reader.finish();
}

// One small valid file, its bytes and where its sections lie (found with a
// walk of its own, from the layout the format documents).
struct Fixture {
  struct Section {
    std::string name;
    // Offsets from the start of the file. For codes, starting at S: name length at S, name at S+2,
    // type at S+7 with the element size in the byte after it, count at S+9, payload at S+17,
    // checksum at S+22 and end, one past the section, at S+30.
    std::size_t start, type, count, payload, checksum, end;
  };
  Bytes bytes;
  std::vector<Section> sections;

  Fixture() {
    TempFolder folder;
    // The folder is declared before the writer, so the writer is destroyed first. Only the bytes
    // outlive this constructor; the file itself goes with the folder.
    const std::string path = folder.file("fixture.vgm");
    ModelFileWriter writer(path);
    writeFixture(writer);
    writer.commit();
    bytes = readBytes(path);
    // The preamble takes the first 16 bytes and the sections follow without gaps, from header to
    // the closing section named end. The walk does no bounds checks of its own, as it only runs
    // over what the writer has just committed.
    for (std::size_t at = 16; at < bytes.size();) {
      Section s;
      s.start = at;
      const std::size_t nameLength = bytes[at] | (std::size_t(bytes[at + 1]) << 8);
      s.name.assign(reinterpret_cast<const char*>(&bytes[at + 2]), nameLength);
      s.type = at + 2 + nameLength;
      s.count = s.type + 2;
      std::uint64_t count = 0;
      // The count is stored low byte first. Each byte is widened before the shift, since a shift
      // of up to 56 bits would not fit the int it is otherwise promoted to.
      for (int i = 0; i < 8; ++i) count |= std::uint64_t(bytes[s.count + i]) << (8 * i);
      s.payload = s.count + 8;
      // The byte after the type is the size of one element, so spectra has 3 * 8 = 24 bytes
      // between its payload and its checksum.
      s.checksum = s.payload + count * bytes[s.type + 1];
      s.end = s.checksum + 8;
      sections.push_back(s);
      at = s.end;
    }
  }
  // An unknown name is a mistake in the test itself, so it throws a logic_error, which refusal()
  // does not catch and so cannot pass off as a refused file.
  const Section& section(const std::string& name) const {
    for (const Section& s : sections) {
      if (s.name == name) return s;
    }
    throw std::logic_error("no section " + name);
  }
};

const Fixture& fixture() {
  // Built on first use and kept until the program ends, so the tests can hold references to it.
  // They share it, hence the const: a test that damages bytes works on a copy.
  static const Fixture f;
  return f;
}

// The refusal of `bytes` read as the fixture, from memory and from a file:
// both sources must say the same.
std::string refusalOf(const Bytes& bytes, const TempFolder& folder, std::uint64_t bound = 100) {
  const std::string fromMemory = refusal([&] {
    // The reader is made inside the lambda so that a refusal on creating it is caught as well as
    // one while reading. It is also gone before the same file name is written again for the next
    // case.
    ModelFileReader reader = ModelFileReader::fromBytes(bytes.data(), bytes.size());
    readFixture(reader, bound);
  });
  const std::string path = folder.file("damaged.vgm");
  writeBytes(path, bytes);
  const std::string fromFile = refusal([&] {
    ModelFileReader reader = ModelFileReader::open(path);
    readFixture(reader, bound);
  });
  // This check does not stop the test, so a difference between the sources is reported and the
  // caller still compares the message from memory.
  EXPECT_EQ(fromMemory, fromFile);
  return fromMemory;
}

TEST(ModelFile, EveryElementTypeRoundTripsBitForBit) {
  using Limits64 = std::numeric_limits<double>;
  using Limits32 = std::numeric_limits<float>;
  const std::vector<std::uint8_t> u8 = {0, 1, 127, 128, 255};
  // The extremes of each integer type show a lost sign or a value narrowed on the way, which small
  // numbers would not.
  const std::vector<std::int32_t> i32 = {std::numeric_limits<std::int32_t>::min(), -1, 0, 1,
                                         std::numeric_limits<std::int32_t>::max()};
  const std::vector<std::uint32_t> u32 = {0, 1, 0x80000000u, 0xffffffffu};
  const std::vector<std::int64_t> i64 = {std::numeric_limits<std::int64_t>::min(), -1, 0,
                                         std::numeric_limits<std::int64_t>::max()};
  const std::vector<std::uint64_t> u64 = {0, 1, 0x8000000000000000ull, 0xffffffffffffffffull};
  // The negative zero and the NaN are why the floating-point arrays are compared with sameBits
  // further down.
  const std::vector<float> f32 = {-0.0f, Limits32::denorm_min(), Limits32::max(), -Limits32::infinity(),
                                  Limits32::quiet_NaN(), 1.0f / 3.0f};
  const std::vector<double> f64 = {-0.0, Limits64::denorm_min(), Limits64::max(), Limits64::infinity(),
                                   -Limits64::quiet_NaN(), 1.0 / 3.0};
  // Bigger than the pieces the payload moves in, so that the checksum runs
  // across them (and a length not a multiple of anything).
  std::vector<std::uint8_t> big((std::size_t(9) << 20) + 5);
  // The product is formed before the shift, so bits 13 to 20 of it become the byte: i = 1 gives
  // 187. Neighbouring bytes thus vary, where a constant fill would hide a piece put in the wrong
  // place.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);

  TempFolder folder;
  const std::string path = folder.file("types.vgm");
  ModelFileWriter writer(path);
  writer.writeHeader(fixtureHeader());
  writer.writeArray("u8", u8);
  writer.writeArray("i32", i32);
  writer.writeArray("u32", u32);
  writer.writeArray("i64", i64);
  writer.writeArray("u64", u64);
  writer.writeArray("f32", f32);
  writer.writeArray("f64", f64);
  writer.writeArray("empty", std::vector<double>());
  writer.writeArray("big", big);
  writer.writeValue("one", -2.5f);
  writer.commit();
  // The size the writer reports after the commit has to be that of the finished file, closing
  // section included; the reader's fileSize() is held to the same number.
  EXPECT_EQ(fs::file_size(path), writer.size());

  ModelFileReader reader = ModelFileReader::open(path);
  EXPECT_EQ(reader.fileSize(), writer.size());
  reader.readHeader(kPlugin);
  // The bound is inclusive: five elements pass a bound of 5. The exact read of u32 below demands a
  // count of 4, no more and no less.
  EXPECT_EQ(reader.readArray<std::uint8_t>("u8", 5), u8);
  EXPECT_EQ(reader.readArray<std::int32_t>("i32", 5), i32);
  EXPECT_EQ(reader.readExactArray<std::uint32_t>("u32", 4), u32);
  EXPECT_EQ(reader.readArray<std::int64_t>("i64", 100), i64);
  EXPECT_EQ(reader.readArray<std::uint64_t>("u64", 100), u64);
  EXPECT_TRUE(sameBits(reader.readArray<float>("f32", 100), f32));
  EXPECT_TRUE(sameBits(reader.readArray<double>("f64", 100), f64));
  // beginArray gives the count and readArrayInto then takes the elements. The pair is called for
  // an empty array too, where a null destination is allowed, and the next section must still read
  // properly after it.
  ASSERT_EQ(reader.beginArray<double>("empty", 100), 0u);
  reader.readArrayInto<double>(nullptr, 0);
  // Straight into storage the caller owns, as a model's final arrays are read.
  std::vector<std::uint8_t> into(big.size());
  // A fatal assertion, because the buffer was sized beforehand: with another count the read that
  // follows would not match it.
  ASSERT_EQ(reader.beginArray<std::uint8_t>("big", big.size()), big.size());
  reader.readArrayInto(into.data(), into.size());
  EXPECT_TRUE(sameBits(into, big));
  // Widening a float to double is exact, and -2.5 has an exact form in both, so the bits can be
  // compared as doubles.
  EXPECT_TRUE(sameBits(double(reader.readValue<float>("one")), -2.5));
  reader.finish();

  // Damage deep in the big section, past its first piece, is seen too.
  Bytes bytes = readBytes(path);
  // After the payload of big come its checksum (8 bytes), the section one (27) and the closing
  // section (23), 58 in all. The byte 200 from the end is therefore the 142nd from the end of the
  // payload, in the last of its nine mebibytes.
  bytes[bytes.size() - 200] ^= 0x04;
  ModelFileReader damaged = ModelFileReader::fromBytes(bytes.data(), bytes.size());
  damaged.readHeader(kPlugin);
  // Sections can only be read in order, so the undamaged ones are read first. If one of them were
  // refused, the message would name it instead of big.
  const std::string message = refusal([&] {
    damaged.readArray<std::uint8_t>("u8", 5);
    damaged.readArray<std::int32_t>("i32", 5);
    damaged.readArray<std::uint32_t>("u32", 4);
    damaged.readArray<std::int64_t>("i64", 100);
    damaged.readArray<std::uint64_t>("u64", 100);
    damaged.readArray<float>("f32", 100);
    damaged.readArray<double>("f64", 100);
    damaged.readArray<double>("empty", 100);
    damaged.readArray<std::uint8_t>("big", big.size());
  });
  EXPECT_EQ(message, "section big fails its checksum (the file is damaged)");
}

TEST(ModelFile, HeaderEntriesRoundTrip) {
  ModelFileHeader h;
  h.plugin = "VeltraGraphPlay";
  h.codeScheme = ""; // empty text survives
  h.windowSize = 4096;
  h.hopSize = 1;
  // A value of 2^40 would come back as 0 if a size passed through 32 bits anywhere.
  h.fftSize = std::int64_t(1) << 40;
  h.frames = 0;
  // The sample rate has no exact decimal or binary form, so only its bits can prove it intact. The
  // digest of all ones equals -1 as a signed entry, yet must not be refused as a negative size.
  h.origin = {96000.0 / 7.0, std::numeric_limits<std::int64_t>::max(), 0xffffffffffffffffull};
  // The names are deliberately unsorted, and include an empty one and one with dots, so that a
  // reader that sorts the parameters or splits their names would fail here.
  h.parameters = {{"threshold", -0.0},
                  {"a.dotted.name", std::numeric_limits<double>::denorm_min()},
                  {"", 1e-300},
                  {"nan", std::numeric_limits<double>::quiet_NaN()},
                  {"inf", -std::numeric_limits<double>::infinity()},
                  {"b", 3.0}};
  TempFolder folder;
  const std::string path = folder.file("header.vgm");
  {
    ModelFileWriter writer(path);
    writer.writeHeader(h);
    writer.commit();
  }
  ModelFileReader reader = ModelFileReader::open(path);
  // The header comes back by reference and is still read after finish(), so it has to survive the
  // end of the reading.
  const ModelFileHeader& back = reader.readHeader("VeltraGraphPlay");
  reader.finish();
  EXPECT_EQ(back.plugin, h.plugin);
  EXPECT_EQ(back.codeScheme, h.codeScheme);
  EXPECT_EQ(back.windowSize, h.windowSize);
  EXPECT_EQ(back.hopSize, h.hopSize);
  EXPECT_EQ(back.fftSize, h.fftSize);
  EXPECT_EQ(back.frames, h.frames);
  EXPECT_TRUE(sameBits(back.origin.sampleRate, h.origin.sampleRate));
  EXPECT_EQ(back.origin.sourceFrames, h.origin.sourceFrames);
  EXPECT_EQ(back.origin.sourceDigest, h.origin.sourceDigest);
  // Fatal, because the loop below indexes both lists by the written length.
  ASSERT_EQ(back.parameters.size(), h.parameters.size());
  for (std::size_t i = 0; i < h.parameters.size(); ++i) {
    EXPECT_EQ(back.parameters[i].first, h.parameters[i].first) << "in the order written";
    EXPECT_TRUE(sameBits(back.parameters[i].second, h.parameters[i].second)) << h.parameters[i].first;
    // Looks the value up by name as well as by position; the empty name has to be found too.
    EXPECT_TRUE(sameBits(back.parameter(h.parameters[i].first), h.parameters[i].second));
  }
  // A lookup of an absent parameter throws rather than giving a default value, and the message
  // names the parameter.
  EXPECT_EQ(refusal([&] { back.parameter("bands"); }), "section header lacks the parameter bands");
}

// The header section's entries as the format lays them out: name length
// (u16), name, kind (1 integer i64, 2 real f64, 3 text u32 length + bytes).
class Entries {
public:
  // The conversion to unsigned keeps the two's complement pattern, so -1 is written as eight bytes
  // of 0xff.
  Entries& integer(const std::string& name, std::int64_t value) { return entry(name, 1).le(value, 8); }
  Entries& real(const std::string& name, double value) {
    std::uint64_t bits;
    // Copies the bits; a plain conversion would turn 0.25 into 0.
    std::memcpy(&bits, &value, 8);
    return entry(name, 2).le(bits, 8);
  }
  // A claimed length lets an entry lie about its text: claiming 1000 for "u8" writes 1000 as the
  // length and then two bytes. The default, all bits set, means the true length.
  Entries& text(const std::string& name, const std::string& value, std::uint32_t claimed = ~0u) {
    entry(name, 3).le(claimed == ~0u ? value.size() : claimed, 4);
    bytes.insert(bytes.end(), value.begin(), value.end());
    return *this;
  }
  // Writes only the front of an entry, and the caller appends the value. Called alone it leaves an
  // entry without one, as the case of kind 9 does.
  Entries& entry(const std::string& name, std::uint8_t kind) {
    le(name.size(), 2);
    bytes.insert(bytes.end(), name.begin(), name.end());
    bytes.push_back(kind);
    return *this;
  }
  // Every entry a header needs, but for `skip`.
  Entries& standard(const std::string& skip = "") {
    // A case that wants an entry of another kind or value skips the good one here and appends its
    // own, as otherwise the entry would be refused for being there twice.
    if (skip != "plugin") text("plugin", kPlugin);
    if (skip != "codeScheme") text("codeScheme", "u8-test-1");
    // One value serves them all: 16 is not negative, so none of these entries can be the reason
    // for a refusal.
    for (const char* name : {"windowSize", "hopSize", "fftSize", "frames", "sourceFrames", "sourceDigest"}) {
      if (skip != name) integer(name, 16);
    }
    // The sample rate comes last, which the case that cuts bytes off the end relies on.
    if (skip != "sampleRate") real("sampleRate", 48000.0);
    return *this;
  }
  Bytes bytes;

private:
  // Low byte first: 500 in two bytes becomes f4 01. The size must not exceed 8, or the shift would
  // pass the width of the value.
  Entries& le(std::uint64_t value, int size) {
    for (int i = 0; i < size; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return *this;
  }
};

// Writes the header as a plain array of bytes, so that the container around it is sound and only
// the parsing of the entries can refuse it. Names that begin with "parameter." are open to the
// caller, while another name has to be one the header knows.
TEST(ModelFile, HeaderWithSoundChecksumsButBadEntriesIsRefused) {
  struct Case {
    const char* what;
    Bytes entries;
    const char* expected; // "" = read
  };
  const Case cases[] = {
      {"every entry, laid out as documented", Entries().standard().real("parameter.bands", 40).bytes, ""},
      {"nothing", Bytes(), "section header lacks the entry plugin"},
      {"no frames", Entries().standard("frames").bytes, "section header lacks the entry frames"},
      {"no sample rate", Entries().standard("sampleRate").bytes, "section header lacks the entry sampleRate"},
      {"an entry twice", Entries().standard().integer("hopSize", 8).bytes, "section header holds hopSize twice"},
      {"a parameter twice", Entries().standard().real("parameter.bands", 1).real("parameter.bands", 2).bytes,
       "section header holds parameter.bands twice"},
      {"frames as a real", Entries().standard("frames").real("frames", 3).bytes,
       "section header holds frames of the wrong kind"},
      {"the plug-in as an integer", Entries().standard("plugin").integer("plugin", 1).bytes,
       "section header holds plugin of the wrong kind"},
      {"a parameter as text", Entries().standard().text("parameter.bands", "40").bytes,
       "section header holds parameter.bands of the wrong kind"},
      {"an unknown entry", Entries().standard().real("colour", 1).bytes,
       "section header holds an unknown entry colour"},
      {"an unknown kind", Entries().standard().entry("bands", 9).bytes,
       "section header holds an entry of unknown kind"},
      {"a text longer than the header", Entries().standard("codeScheme").text("codeScheme", "u8", 1000).bytes,
       "section header is damaged (an entry runs past it)"},
      {"an integer cut short", [] {
         Bytes b = Entries().standard().bytes;
         // The last entry is the real sampleRate, so this leaves five of its eight value bytes.
         b.resize(b.size() - 3);
         return b;
       }(),
       "section header is damaged (an entry runs past it)"},
      {"a name longer than the header", [] {
         Bytes b = Entries().standard().bytes;
         b.insert(b.end(), {0xf4, 0x01, 'x'}); // a name of 500 bytes, one there
         return b;
       }(),
       "section header is damaged (an entry runs past it)"},
      {"negative frames", Entries().standard("frames").integer("frames", -1).bytes,
       "section header holds a negative size"},
      {"a negative window", Entries().standard("windowSize").integer("windowSize", -64).bytes,
       "section header holds a negative size"},
  };
  TempFolder folder;
  for (const Case& c : cases) {
    const std::string path = folder.file("crafted.vgm");
    {
      ModelFileWriter writer(path);
      writer.writeArray("header", c.entries); // a section like any other: its checksum holds
      writer.commit();
    }
    const std::string message = refusal([&] {
      // Reads on to the end, so the empty message expected of the first case means that the whole
      // file was accepted, not just its header.
      ModelFileReader reader = ModelFileReader::open(path);
      reader.readHeader(kPlugin);
      reader.finish();
    });
    EXPECT_EQ(message, c.expected) << c.what;
  }
}

TEST(ModelFile, EveryCutIsRefusedAsTruncatedWhereItFalls) {
  const Fixture& f = fixture();
  TempFolder folder;
  EXPECT_EQ(refusalOf(f.bytes, folder), "") << "the fixture itself reads";
  // Tries each length from nothing to one byte short of the whole file, so each field is also cut
  // in its middle. A cut that passed, or crashed the reader, would be a model half loaded in use.
  for (std::size_t cut = 0; cut < f.bytes.size(); ++cut) {
    const Bytes bytes(f.bytes.begin(), f.bytes.begin() + static_cast<std::ptrdiff_t>(cut));
    const std::string message = refusalOf(bytes, folder);
    std::string expected = "the file is truncated";
    if (cut == 0) expected = "not a model file";
    else if (cut < 16) expected = "the file is truncated (in the preamble)";
    else {
      // Start is included and end is not, so a cut exactly between two sections is laid to the
      // later one, whose first byte is the one lacking.
      for (const Fixture::Section& s : f.sections) {
        // A cut before the elements falls in the descriptor; after, the count claims too much.
        if (cut < s.start || cut >= s.end) continue;
        // For codes starting at S, a cut at S+10 falls in the count and is reported as "(in
        // section codes". At S+18 the descriptor is whole but claims five elements where one is
        // left, reported as "(section codes".
        expected += std::string(cut < s.payload ? " (in " : " (") + "section " + s.name;
      }
    }
    // Compares only the beginning, as the rest of the message depends on where the cut falls.
    EXPECT_EQ(message.compare(0, expected.size(), expected), 0) << "cut at " << cut << ": " << message;
  }
}

TEST(ModelFile, DamagedFilesAreRefusedWithTheProblemNamed) {
  const Fixture& f = fixture();
  struct Case {
    std::string what;
    Bytes bytes;
    std::string expected; // the start of the message
    std::uint64_t bound = 100;
  };
  std::vector<Case> cases;
  // Flips the bits of the mask in one byte of a copy, which changes the byte whatever it held. The
  // checked at() throws if an offset lies outside the file.
  auto damaged = [&](std::string what, std::size_t at, std::uint8_t mask, std::string expected) {
    Bytes bytes = f.bytes;
    bytes.at(at) ^= mask;
    cases.push_back({std::move(what), std::move(bytes), std::move(expected)});
  };
  // Overwrites the whole count, low byte first, and leaves the checksum as it was. The refusals
  // expected of such files come from the size check, ahead of any checksum.
  auto withCount = [&](const std::string& section, std::uint64_t count) {
    Bytes bytes = f.bytes;
    for (int i = 0; i < 8; ++i) bytes[f.section(section).count + i] = static_cast<std::uint8_t>(count >> (8 * i));
    return bytes;
  };
  damaged("magic", 3, 0x20, "not a model file");
  // The version is four bytes from offset 8, low byte first, and holds 1. The masks give 1 ^ 1 = 0
  // and 1 ^ 3 = 2, and 0x80 in the top byte gives 2^31 + 1 = 2147483649, which must not be read as
  // negative.
  damaged("version 0", 8, 0x01, "not a model file (format version 0)");
  damaged("a newer version", 8, 0x03, "the file has format version 2, newer than this plug-in reads (1)");
  damaged("a version far ahead", 11, 0x80, "the file has format version 2147483649, newer");
  damaged("a flag", 12, 0x01, "the file sets flags this version does not know (1)");
  for (const Fixture::Section& s : f.sections) {
    // The same flip that the damaged file gets in the first letter, to predict the name the reader
    // finds: codes becomes bodes.
    std::string flipped = s.name;
    flipped[0] ^= 0x01;
    damaged(s.name + ": its name", s.start + 2, 0x01,
            "section " + s.name + " is missing (found section " + flipped + ")");
    // One bit makes the 5 of codes a 4 and the 6 of labels a 7. The name then read is cut short or
    // runs into the type byte, so only the start of the message is fixed.
    damaged(s.name + ": its name's length", s.start, 0x01, "section " + s.name + " is missing");
    // Bit 6 of the high byte adds 16384, so codes claims a name of 16389 bytes. The reader calls
    // the place damaged and does not quote such a name.
    damaged(s.name + ": its name's length beyond any name", s.start + 1, 0x40,
            "section " + s.name + " is missing (the file is damaged there)");
    damaged(s.name + ": its element type", s.type, 0x02, "section " + s.name + " holds the wrong type");
    damaged(s.name + ": its element size", s.type + 1, 0x10, "section " + s.name + " holds the wrong type");
    // For codes the count drops from 5 to 4, so the last element is taken as the start of the
    // checksum. The closing section goes from 0 to 1, and with only its checksum behind it there
    // is no room for an element.
    damaged(s.name + ": its count", s.count, 0x01,
            s.name == "end" ? "the file is truncated (section end claims 1 elements)"
                            : "section " + s.name + " fails its checksum");
    // The closing section has no payload. Its midpoint would be the first byte of its checksum, so
    // it is left out here.
    if (s.checksum > s.payload) {
      damaged(s.name + ": its payload", (s.payload + s.checksum) / 2, 0x80,
              "section " + s.name + " fails its checksum");
    }
    // The last of the eight checksum bytes, so a comparison of only the first few would be
    // noticed.
    damaged(s.name + ": its checksum", s.checksum + 7, 0x01, "section " + s.name + " fails its checksum");
  }
  cases.push_back({"a count beyond the file", withCount("spectra", std::uint64_t(1) << 40),
                   "the file is truncated (section spectra claims 1099511627776 elements)"});
  // Times eight this count wraps to 2^64 - 8, and adding the eight checksum bytes gives 0, which
  // would seem to fit in the file. The check has to hold without such a wrapped sum.
  cases.push_back({"a count whose size overflows", withCount("spectra", ~std::uint64_t(0)),
                   "the file is truncated (section spectra claims 18446744073709551615 elements)"});
  cases.push_back({"a count beyond the caller's bound", f.bytes, "section codes holds 5 elements, more than 4", 4});
  Bytes longer = f.bytes;
  // Each section stays intact, so only a check for bytes behind the closing section can refuse
  // this file.
  longer.push_back(0);
  cases.push_back({"a byte after the end", longer, "the file holds data after its end"});
  Bytes twice = f.bytes;
  // The copied closing section is valid in itself, checksum included. The first one must still be
  // final.
  twice.insert(twice.end(), f.bytes.begin() + f.section("end").start, f.bytes.end());
  cases.push_back({"a second end", twice, "the file holds data after its end"});

  TempFolder folder;
  for (const Case& c : cases) {
    const std::string message = refusalOf(c.bytes, folder, c.bound);
    EXPECT_EQ(message.compare(0, c.expected.size(), c.expected), 0) << c.what << ": " << message;
  }
}

// The file is sound here and the requests are wrong: a plug-in must not take another plug-in's
// model, or a section it did not ask for, for its own.
TEST(ModelFile, ReadingOtherThanWrittenIsRefused) {
  const Fixture& f = fixture();
  struct Case {
    const char* what;
    std::function<void(ModelFileReader&)> read;
    const char* expected;
  };
  const Case cases[] = {
      {"another plug-in's file", [](ModelFileReader& r) { r.readHeader("VeltraOther"); },
       "the file holds a model of VeltraTest, not of VeltraOther"},
      {"a section of another name",
       [](ModelFileReader& r) {
         r.readHeader(kPlugin);
         r.readArray<std::uint8_t>("labels", 100);
       },
       "section labels is missing (found section codes)"},
      {"a section of another type",
       [](ModelFileReader& r) {
         r.readHeader(kPlugin);
         r.readArray<std::int32_t>("codes", 100);
       },
       "section codes holds the wrong type"},
      {"another type of the same size",
       [](ModelFileReader& r) {
         // Signed and unsigned 32-bit elements both take four bytes, so comparing sizes alone
         // would let this through. The stored type has to be compared too.
         r.readHeader(kPlugin);
         r.readArray<std::uint8_t>("codes", 100);
         r.readArray<std::uint32_t>("labels", 100);
       },
       "section labels holds the wrong type"},
      {"a section where the end is",
       [](ModelFileReader& r) {
         r.readHeader(kPlugin);
         r.readArray<std::uint8_t>("codes", 100);
         r.readArray<std::int32_t>("labels", 100);
         r.readArray<double>("spectra", 100);
         r.readValue<std::uint64_t>("seed");
         r.readValue<std::uint64_t>("more");
       },
       "section more is missing (found the end)"},
      {"the end where a section is",
       [](ModelFileReader& r) {
         r.readHeader(kPlugin);
         r.finish();
       },
       "section end is missing (found section codes)"},
      {"an exact count not met",
       [](ModelFileReader& r) {
         r.readHeader(kPlugin);
         r.readExactArray<std::uint8_t>("codes", 6);
       },
       "section codes holds 5 elements, not 6"},
      {"a value that is an array",
       [](ModelFileReader& r) {
         // A single value is read with a bound of 1, hence a message about too many elements
         // rather than about a wrong exact count.
         r.readHeader(kPlugin);
         r.readValue<std::uint8_t>("codes");
       },
       "section codes holds 5 elements, more than 1"},
  };
  for (const Case& c : cases) {
    // A fresh reader for each case, because reading moves it forward and a refusal leaves it part
    // way through the file.
    ModelFileReader reader = ModelFileReader::fromBytes(f.bytes.data(), f.bytes.size());
    EXPECT_EQ(refusal([&] { c.read(reader); }), c.expected) << c.what;
  }
}

TEST(ModelFile, ACountBeyondTheBoundIsRefusedBeforeAnythingIsAllocated) {
  if (!test::allocationsCounted()) GTEST_SKIP() << test::kAllocationsNotCounted;
  const Fixture& f = fixture();
  // The refusal itself allocates (its message): beginArray, which never
  // allocates the elements, gives the count to match.
  auto allocationsOfRefusal = [&](const std::function<void(ModelFileReader&)>& read) {
    ModelFileReader reader = ModelFileReader::fromBytes(f.bytes.data(), f.bytes.size());
    // The header is read before the watch starts, so its allocations stay out of the count. What
    // refusal() allocates for itself falls in both measurements and cancels out.
    reader.readHeader(kPlugin);
    const test::AllocationWatch watch;
    const std::string message = refusal([&] { read(reader); });
    EXPECT_FALSE(message.empty());
    return watch.count();
  };
  const std::int64_t begun = allocationsOfRefusal([](ModelFileReader& r) { r.beginArray<std::uint8_t>("codes", 4); });
  // Both calls are refused with the same message, so one allocation more here would mean room made
  // for elements before the bound was checked.
  EXPECT_EQ(allocationsOfRefusal([](ModelFileReader& r) { r.readArray<std::uint8_t>("codes", 4); }), begun);

  Bytes huge = f.bytes;
  const std::size_t count = f.section("codes").count;
  // The count becomes 2^64 - 1 and the bound passed below is just as large, so the bound lets it
  // through and the size of the file alone has to refuse it.
  for (int i = 0; i < 8; ++i) huge[count + i] = 0xff;
  ModelFileReader reader = ModelFileReader::fromBytes(huge.data(), huge.size());
  reader.readHeader(kPlugin);
  const test::AllocationWatch watch;
  // An allocation of 2^64 - 1 bytes would throw std::bad_alloc or std::length_error instead.
  const std::string message = refusal([&] { reader.readArray<std::uint8_t>("codes", ~std::uint64_t(0)); });
  EXPECT_EQ(message.rfind("the file is truncated", 0), 0u) << message;
  // The slack of two is for the different message text. The request itself must not add an
  // allocation that grows with the count.
  EXPECT_LE(watch.count(), begun + 2) << "the messages differ, not the elements";
}

TEST(ModelFile, AFileThatGrowsWhileReadIsRefused) {
  TempFolder folder;
  const std::string path = folder.file("growing.vgm");
  writeBytes(path, fixture().bytes);
  ModelFileReader reader = ModelFileReader::open(path);
  // The file is already open and partly read when it grows, so a size taken at opening no longer
  // tells the truth.
  reader.readHeader(kPlugin);
  {
    std::ofstream more(path, std::ios::binary | std::ios::app);
    more << "later";
  }
  // The sections that were there at the start still read through. Only finish() can notice the
  // five bytes added behind them.
  EXPECT_EQ(refusal([&] {
              reader.readArray<std::uint8_t>("codes", 100);
              reader.readArray<std::int32_t>("labels", 100);
              reader.readArray<double>("spectra", 100);
              reader.readValue<std::uint64_t>("seed");
              reader.finish();
            }),
            "the file holds data after its end");
}

TEST(ModelFile, OpeningWhatIsNotAFileIsRefused) {
  TempFolder folder;
  // The text for an absent file may come from the operating system, so the test asks only that
  // there is a message.
  EXPECT_NE(refusal([&] { ModelFileReader::open(folder.file("absent.vgm")); }), "");
  // An empty name yields the path of the folder itself.
  EXPECT_EQ(refusal([&] { ModelFileReader::open(folder.file("")); }), "not a file");
}

TEST(ModelFileWriter, ASuccessfulWriteLeavesOnlyTheTarget) {
  TempFolder folder;
  const std::string path = folder.file("model.vgm");
  ModelFileWriter writer(path);
  writeFixture(writer);
  // The temporary lies in the target's own folder, which keeps the rename at commit within one
  // file system.
  EXPECT_EQ(folder.names().size(), 1u) << "the temporary";
  EXPECT_FALSE(fs::exists(path)) << "nothing under the target's name before the commit";
  writer.commit();
  EXPECT_EQ(folder.names(), std::vector<std::string>{"model.vgm"});
  // Equal to a file written in another folder, so the content depends neither on the path nor on
  // the moment of writing.
  EXPECT_EQ(readBytes(path), fixture().bytes);
}

TEST(ModelFileWriter, AnExistingFileIsReplacedOnlyOnCommit) {
  TempFolder folder;
  const std::string path = folder.file("model.vgm");
  const Bytes old = {'o', 'l', 'd'};
  writeBytes(path, old);
  {
    // The inner scope destroys this writer uncommitted, which has to remove its temporary and
    // leave the old file as it was.
    ModelFileWriter writer(path);
    writeFixture(writer);
    EXPECT_EQ(readBytes(path), old) << "while written";
  } // destroyed without a commit
  EXPECT_EQ(readBytes(path), old);
  EXPECT_EQ(folder.names(), std::vector<std::string>{"model.vgm"});

  // An abandoned writer must not stand in the way of a later one for the same target.
  ModelFileWriter writer(path);
  writeFixture(writer);
  writer.commit();
  EXPECT_EQ(readBytes(path), fixture().bytes);
  EXPECT_EQ(folder.names(), std::vector<std::string>{"model.vgm"});
}

TEST(ModelFileWriter, AFailedWriteLeavesNoTemporary) {
  TempFolder folder;
  const std::string path = folder.file("model.vgm");
  struct Case {
    const char* what;
    std::function<void(ModelFileWriter&)> fail;
    const char* expected; // the start of the ModelFileError, "" for another exception
  };
  const Case cases[] = {
      {"the caller's own failure midway (a cancelled write)",
       [](ModelFileWriter& w) {
         w.writeHeader(fixtureHeader());
         // Unwinding destroys the writer before the handler below runs, so by the time the folder
         // is examined its cleanup is done.
         throw std::runtime_error("cancelled");
       },
       ""},
      {"a header too large to read back",
       [](ModelFileWriter& w) {
         ModelFileHeader h = fixtureHeader();
         // Each parameter takes at least 37 bytes (2 for the name's length, 26 for the name, 1 for
         // the kind, 8 for the value), which makes 2590000 bytes or more. The writer must refuse
         // what its own reader would not accept.
         h.parameters.assign(70000, {"a parameter of a long name", 1.0});
         w.writeHeader(h);
       },
       "the header is too large to be read back"},
      {"a section name too long", [](ModelFileWriter& w) { w.writeValue(std::string(65, 'x'), 1.0); }, ""},
      {"the target made a folder before the rename",
       [&](ModelFileWriter& w) {
         // The folder appears after the writer has accepted the target, so the check on
         // construction cannot see it and the failure comes at the commit, with the temporary
         // complete.
         writeFixture(w);
         fs::create_directory(path);
         fs::create_directory(path + "/inside"); // a folder with something in it is never replaced
         w.commit();
       },
       "rename failed"},
  };
  // The cases share one target path. The one that makes a folder of it has to stay last, since a
  // later writer would be refused for that folder on construction.
  for (const Case& c : cases) {
    std::string message = "no exception";
    try {
      ModelFileWriter writer(path);
      c.fail(writer);
    } catch (const ModelFileError& e) {
      message = e.what();
    } catch (const std::exception& e) {
      message = "";
    }
    EXPECT_EQ(message.rfind(c.expected, 0), 0u) << c.what << ": " << message;
    const std::vector<std::string> names = folder.names();
    // The name model.vgm is allowed only for that folder; the next check makes sure it is not a
    // file.
    EXPECT_TRUE(names.empty() || names == std::vector<std::string>{"model.vgm"}) << c.what << ": " << names.size();
    EXPECT_FALSE(fs::is_regular_file(path)) << c.what;
  }
}

// The refusal has to come from the constructor, before a caller spends time writing. As the
// destructor does not run for an object whose constructor threw, the constructor itself must leave
// nothing behind.
TEST(ModelFileWriter, AnImpossibleTargetIsRefusedAtOnce) {
  TempFolder folder;
  fs::create_directory(folder.file("sub"));
  struct Case {
    const char* what;
    std::string path;
    const char* expected; // "" = any message
  };
  const Case cases[] = {
      {"a folder that does not exist", folder.file("absent/model.vgm"), ""},
      {"a target that is a folder", folder.file("sub"), "the target is a folder"},
      {"a target that is a folder, named with a slash", folder.file("sub") + "/", "the target is a folder"},
      {"no name", "", "no file name given"},
  };
  for (const Case& c : cases) {
    std::string message = "no refusal";
    try {
      ModelFileWriter writer(c.path);
    } catch (const ModelFileError& e) {
      message = e.what();
    }
    // Needed beside the comparison below, since an empty expected text matches whatever message is
    // there, even the initial one.
    EXPECT_NE(message, "no refusal") << c.what;
    EXPECT_EQ(message.rfind(c.expected, 0), 0u) << c.what << ": " << message;
    EXPECT_EQ(folder.names(), std::vector<std::string>{"sub"}) << c.what;
    // With a trailing slash a temporary could land inside the folder instead of beside it, so both
    // places are examined.
    EXPECT_TRUE(fs::is_empty(folder.file("sub"))) << c.what;
  }
}


// The seeds of the model file fuzz target (fuzz/FuzzModelFile.cpp): small
// valid files of each plug-in, behind the byte that picks the target's mode
// (bit 0 wrapped, bits 1-2 the plug-in, bit 3 a bound of bits 4-7). A change
// of the format must renew them, or the fuzzer starts from files refused at
// once: VELTRA_WRITE_FUZZ_SEEDS=1 writes them into the repository.
TEST(ModelFileFuzzSeeds, AreCurrent) {
#ifndef VELTRA_FUZZ_SEED_DIR
  GTEST_SKIP() << "no seed folder given";
#else
  const std::string seeds = VELTRA_FUZZ_SEED_DIR;
  // The presence of the variable decides, not its value: set to 0 it still writes.
  const bool write = std::getenv("VELTRA_WRITE_FUZZ_SEEDS") != nullptr;
  // Only the comparison needs the folder to exist; when writing, it is created below.
  if (!write && !fs::is_directory(seeds)) GTEST_SKIP() << seeds << " is not here";
  // The index in this list goes into bits 1 and 2 of the mode byte, so the order of the plug-ins
  // must not change on its own.
  const char* const plugins[3] = {"VeltraGraphPlay", "VeltraGraphGrain", "VeltraGraphLoop"};
  const char* const names[3] = {"play", "grain", "loop"};
  TempFolder folder;
  for (int p = 0; p < 3; ++p) {
    const std::string path = folder.file("seed.vgm");
    {
      ModelFileWriter writer(path);
      ModelFileHeader h = fixtureHeader();
      h.plugin = plugins[p];
      writer.writeHeader(h);
      writer.writeArray("codes", kCodes);
      writer.writeArray("labels", kLabels);
      writer.writeArray("frames", std::vector<std::int64_t>{0, 2, 1});
      writer.writeArray("spectra", kSpectra);
      writer.writeArray("gains", std::vector<float>{1.0f, 0.5f});
      writer.writeArray("offsets", std::vector<std::uint32_t>{0, 3});
      writer.writeValue("seed", kSeed);
      writer.commit();
    }
    const Bytes file = readBytes(path);
    // For p = 1 the bytes are 0x02 raw, 0x03 wrapped and 0x4a bounded: 2 for the plug-in, 8 to
    // switch the bound on and 4 << 4 = 64 for a bound of 4. The shifts bind before the bitwise or.
    const std::pair<const char*, std::uint8_t> modes[] = {
        {"raw", std::uint8_t(p << 1)},
        {"wrapped", std::uint8_t(p << 1 | 1)},
        {"bounded", std::uint8_t(p << 1 | 8 | 4 << 4)}};
    for (const auto& [mode, byte] : modes) {
      // The braces make a vector holding this one byte; parentheses would make that many zero
      // bytes.
      Bytes seed{byte};
      seed.insert(seed.end(), file.begin(), file.end());
      const std::string target = seeds + "/" + names[p] + "-" + mode;
      if (write) {
        fs::create_directories(seeds);
        writeBytes(target, seed);
      }
      // Also runs after writing, so a seed that could not be written is reported. A seed that is
      // absent reads as empty and counts as stale.
      EXPECT_EQ(readBytes(target), seed) << target << " is stale: run with VELTRA_WRITE_FUZZ_SEEDS=1";
    }
  }
#endif
}

} // namespace
} // namespace veltra::client
