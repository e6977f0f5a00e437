/*
 * Writes a model to a little-endian binary file and reads it back strictly in the order it was
 * written. A file is a 16-byte preamble, a header section of named entries, the data sections and
 * an empty end section; each section carries a descriptor and a 64-bit XXH3 digest over descriptor
 * and data. The writer fills a temporary file beside the target, and commit renames it into place;
 * without a commit the destructor deletes it. The reader starts with readHeader, then pairs each
 * beginSection, which checks the descriptor and returns the count, with one readSectionInto, which
 * fills the caller's memory and checks the digest. finish then confirms that nothing follows the
 * end section. Bad input ends in a ModelFileError, calls out of order in a std::logic_error.
 */
#include "clients/ModelFile.hpp"

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <system_error>

#include "algorithm/Parallel.hpp"

namespace veltra::client {

namespace {

// The payload moves in pieces of this size: the checksum runs over data still
// in the cache, and a cancelled read stops within a piece.
constexpr std::size_t kPiece = std::size_t(4) << 20;
// Held to on both sides: writeSection rejects a longer name, and beginSection refuses one before
// it allocates a string for it.
constexpr std::size_t kMaxSectionName = 64;
constexpr const char* kHeaderSection = "header";
constexpr const char* kEndSection = "end";


// Reverses the bytes of each element, for a big-endian host (the file is
// little-endian).
void swapElements(void* data, std::size_t elementSize, std::size_t count) {
  if (elementSize == 1) return;
  auto* bytes = static_cast<std::uint8_t*>(data);
  for (std::size_t i = 0; i < count; ++i) std::reverse(bytes + i * elementSize, bytes + (i + 1) * elementSize);
}

std::string systemMessage(int error) { return std::generic_category().message(error); }

// The header's entries: name length (u16), name, kind (u8), value
// (i64, f64 or u32 length and bytes).
enum class EntryKind : std::uint8_t { Integer = 1, Real = 2, Text = 3 };

// Builds the header's bytes entry by entry in memory, so that writeHeader can check their size
// before any of them reach the file.
class EntryWriter {
public:
  void integer(std::string_view name, std::int64_t value) {
    begin(name, EntryKind::Integer);
    put(&value, sizeof value);
  }
  void real(std::string_view name, double value) {
    begin(name, EntryKind::Real);
    put(&value, sizeof value);
  }
  void text(std::string_view name, std::string_view value) {
    begin(name, EntryKind::Text);
    // begin has already appended the name and kind, so a throw here leaves half an entry in
    // `bytes`; encodeHeader drops the whole buffer with the exception.
    if (static_cast<std::uint64_t>(value.size()) > 0xffffffffu) {
      throw ModelFileError("the header entry " + std::string(name) + " is too long");
    }
    const auto length = static_cast<std::uint32_t>(value.size());
    put(&length, sizeof length);
    bytes.insert(bytes.end(), value.begin(), value.end());
  }
  std::vector<std::uint8_t> bytes;

private:
  void begin(std::string_view name, EntryKind kind) {
    // A longer name would be cut by its length field and make a file no reader accepts.
    if (name.size() > 0xffff) {
      throw ModelFileError("a header entry's name is too long: " + std::string(name.substr(0, 64)));
    }
    const auto length = static_cast<std::uint16_t>(name.size());
    put(&length, sizeof length);
    bytes.insert(bytes.end(), name.begin(), name.end());
    bytes.push_back(static_cast<std::uint8_t>(kind));
  }
  // Takes one number per call, since a big-endian host reverses everything just appended. Names
  // and text are inserted directly instead, because their bytes must keep their order.
  void put(const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    const std::size_t at = bytes.size();
    bytes.insert(bytes.end(), p, p + size);
    if (!hostIsLittleEndian()) std::reverse(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end());
  }
};

// Walks the header's bytes with a cursor. For each entry the calls must follow the file: name,
// kind, then the one value method that fits the kind. It refers to the caller's vector, which has
// to outlive it.
class EntryReader {
public:
  explicit EntryReader(const std::vector<std::uint8_t>& bytes) : mBytes(bytes) {}
  bool done() const { return mAt == mBytes.size(); }
  std::string name() {
    std::uint16_t length = 0;
    get(&length, sizeof length);
    return text(length);
  }
  EntryKind kind() {
    std::uint8_t kind = 0;
    get(&kind, 1);
    // Checked before the cast, so decodeHeader sees one of the three named kinds.
    if (kind < 1 || kind > 3) ModelFileReader::refuse(kHeaderSection, "holds an entry of unknown kind");
    return static_cast<EntryKind>(kind);
  }
  std::int64_t integer() {
    std::int64_t value = 0;
    get(&value, sizeof value);
    return value;
  }
  double real() {
    double value = 0;
    get(&value, sizeof value);
    return value;
  }
  std::string text() {
    std::uint32_t length = 0;
    get(&length, sizeof length);
    return text(length);
  }

private:
  std::string text(std::size_t length) {
    // mAt never passes the end, so the subtraction cannot wrap, and comparing with what remains
    // avoids the overflow that mAt + length could meet.
    if (length > mBytes.size() - mAt) ModelFileReader::refuse(kHeaderSection, "is damaged (an entry runs past it)");
    std::string value(reinterpret_cast<const char*>(mBytes.data() + mAt), length);
    mAt += length;
    return value;
  }
  void get(void* out, std::size_t size) {
    if (size > mBytes.size() - mAt) ModelFileReader::refuse(kHeaderSection, "is damaged (an entry runs past it)");
    std::memcpy(out, mBytes.data() + mAt, size);
    if (!hostIsLittleEndian()) swapElements(out, size, 1);
    mAt += size;
  }
  const std::vector<std::uint8_t>& mBytes;
  std::size_t mAt = 0;
};

constexpr const char* kParameterPrefix = "parameter.";
// The position of a name here is its index in decodeHeader's `seen` array, and the 9 is repeated
// there: a new entry needs both changed, as well as encodeHeader and the branch that stores its
// value.
constexpr const char* kHeaderEntries[9] = {"plugin",     "codeScheme", "windowSize",   "hopSize",     "fftSize",
                                           "frames",     "sampleRate", "sourceFrames", "sourceDigest"};
// A header is a few hundred bytes; a megabyte bounds one gone wrong.
constexpr std::uint64_t kMaxHeaderBytes = std::uint64_t(1) << 20;

std::vector<std::uint8_t> encodeHeader(const ModelFileHeader& h) {
  EntryWriter out;
  out.text("plugin", h.plugin);
  out.text("codeScheme", h.codeScheme);
  out.integer("windowSize", h.windowSize);
  out.integer("hopSize", h.hopSize);
  out.integer("fftSize", h.fftSize);
  out.integer("frames", h.frames);
  out.real("sampleRate", h.origin.sampleRate);
  out.integer("sourceFrames", h.origin.sourceFrames);
  // The header has no unsigned kind, so the digest travels as the signed number with the same
  // bits: all ones is stored as -1, and decodeHeader casts it back.
  out.integer("sourceDigest", static_cast<std::int64_t>(h.origin.sourceDigest));
  for (const auto& [name, value] : h.parameters) out.real(std::string(kParameterPrefix) + name, value);
  // A member of a local is not moved by a plain return, so without std::move the buffer would be
  // copied.
  return std::move(out.bytes);
}

// Entries may come in any order, but each of the nine fixed ones must appear exactly once,
// parameters may not repeat, and a name that is neither is refused. The values are checked for
// their kind and, for sizes, for their sign.
ModelFileHeader decodeHeader(const std::vector<std::uint8_t>& bytes) {
  ModelFileHeader h;
  EntryReader in(bytes);
  bool seen[9] = {};
  // A set, not a scan of those before: a crafted header holds up to ~10^5 entries.
  std::set<std::string> parameterNames;
  auto expect = [](EntryKind kind, EntryKind wanted, const std::string& name) {
    if (kind != wanted) ModelFileReader::refuse(kHeaderSection, "holds " + name + " of the wrong kind");
  };
  while (!in.done()) {
    const std::string name = in.name();
    const EntryKind kind = in.kind();
    const char* const* known = kHeaderEntries;
    const auto* found = std::find(known, known + 9, name);
    if (found != known + 9) {
      // Repeats of the fixed entries are caught here, before the value is read; repeats of
      // parameters are caught by the set below.
      const auto index = static_cast<std::size_t>(found - known);
      if (seen[index]) ModelFileReader::refuse(kHeaderSection, "holds " + name + " twice");
      seen[index] = true;
    }
    if (name == "plugin" || name == "codeScheme") {
      expect(kind, EntryKind::Text, name);
      (name == "plugin" ? h.plugin : h.codeScheme) = in.text();
    } else if (name == "sampleRate") {
      expect(kind, EntryKind::Real, name);
      h.origin.sampleRate = in.real();
    } else if (found != known + 9) {
      expect(kind, EntryKind::Integer, name);
      const std::int64_t value = in.integer();
      if (name == "windowSize") h.windowSize = value;
      else if (name == "hopSize") h.hopSize = value;
      else if (name == "fftSize") h.fftSize = value;
      else if (name == "frames") h.frames = value;
      else if (name == "sourceFrames") h.origin.sourceFrames = value;
      else h.origin.sourceDigest = static_cast<std::uint64_t>(value);
    } else if (name.rfind(kParameterPrefix, 0) == 0) {
      // The prefix keeps parameter names apart from the fixed entries: "parameter.frames" is
      // stored under "frames" and does not clash with the entry "frames".
      expect(kind, EntryKind::Real, name);
      h.parameters.emplace_back(name.substr(std::strlen(kParameterPrefix)), in.real());
      if (!parameterNames.insert(h.parameters.back().first).second) {
        ModelFileReader::refuse(kHeaderSection, "holds " + name + " twice");
      }
    } else {
      // An entry this version does not know: a file of the same version
      // never holds one.
      ModelFileReader::refuse(kHeaderSection, "holds an unknown entry " + name);
    }
  }
  for (std::size_t i = 0; i < 9; ++i) {
    if (!seen[i]) ModelFileReader::refuse(kHeaderSection, std::string("lacks the entry ") + kHeaderEntries[i]);
  }
  // Zero passes here, so code that divides by a size must check it itself. The digest is left out
  // because its top bit may be set, which makes the stored integer negative.
  if (h.frames < 0 || h.origin.sourceFrames < 0 || h.windowSize < 0 || h.hopSize < 0 || h.fftSize < 0) {
    ModelFileReader::refuse(kHeaderSection, "holds a negative size");
  }
  return h;
}

// The descriptor of a section as it is written and checksummed.
std::vector<std::uint8_t> sectionDescriptor(std::string_view name, ModelElement type, std::size_t elementSize,
                                            std::uint64_t count) {
  // Shifts put the numbers in little-endian order on either kind of host. The writer stores these
  // bytes and the reader rebuilds them for its digest, so a change here changes the format.
  std::vector<std::uint8_t> bytes;
  const auto length = static_cast<std::uint16_t>(name.size());
  // Two bytes of name length, the name, type and element size in one byte each, and an eight-byte
  // count: the section "end" takes 2 + 3 + 2 + 8 = 15 bytes.
  bytes.resize(2 + name.size() + 2 + 8);
  std::uint8_t* p = bytes.data();
  p[0] = static_cast<std::uint8_t>(length & 0xff);
  p[1] = static_cast<std::uint8_t>(length >> 8);
  std::memcpy(p + 2, name.data(), name.size());
  p += 2 + name.size();
  p[0] = static_cast<std::uint8_t>(type);
  p[1] = static_cast<std::uint8_t>(elementSize);
  for (int i = 0; i < 8; ++i) p[2 + i] = static_cast<std::uint8_t>(count >> (8 * i));
  return bytes;
}

} // namespace

// The number 1 in two bytes has its 1 first on a little-endian host and last on a big-endian one.
bool hostIsLittleEndian() noexcept {
  const std::uint16_t probe = 1;
  std::uint8_t first = 0;
  std::memcpy(&first, &probe, 1);
  return first == 1;
}

// Hashes the samples as they would lie in a little-endian file, so both kinds of host get the same
// digest. XXH3 gives the same result for one call as for many small updates over the same bytes.
std::uint64_t sourceDigest(const double* samples, std::size_t count) {
  if (hostIsLittleEndian()) return XXH3_64bits(samples, count * sizeof(double));
  XXH3_state_t state;
  XXH3_64bits_reset(&state);
  for (std::size_t i = 0; i < count; ++i) {
    double value = samples[i];
    swapElements(&value, sizeof value, 1);
    XXH3_64bits_update(&state, &value, sizeof value);
  }
  return XXH3_64bits_digest(&state);
}

// Returns the first match of a linear search, and throws ModelFileError rather than falling back
// to a default when the name is absent.
double ModelFileHeader::parameter(std::string_view name) const {
  for (const auto& [key, value] : parameters) {
    if (key == name) return value;
  }
  ModelFileReader::refuse(kHeaderSection, "lacks the parameter " + std::string(name));
}

// --- writing ---------------------------------------------------------------

ModelFileWriter::ModelFileWriter(std::string path) : mPath(std::move(path)) {
  if (mPath.empty()) throw ModelFileError("no file name given");
  std::random_device entropy;
  // Two 32-bit draws make a 64-bit tag, so writers aiming at the same target at once get different
  // temporary names.
  const std::uint64_t tag = (std::uint64_t(entropy()) << 32) ^ entropy();
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".%016llx.part", static_cast<unsigned long long>(tag));
  // The suffix is appended to the full path, so the temporary file lies in the target's own folder
  // and the final rename does not have to cross file systems.
  mTemporary = mPath + suffix;
  std::error_code ignored;
  // Refused now rather than by the rename after the whole model is written.
  if (std::filesystem::is_directory(mPath, ignored)) throw ModelFileError("the target is a folder");
  if (std::filesystem::exists(mTemporary, ignored)) throw ModelFileError("a temporary file is in the way");
  errno = 0;
  mFile = std::fopen(mTemporary.c_str(), "wb");
  if (!mFile) throw ModelFileError(systemMessage(errno));
  // setvbuf has to come before the first write to the stream.
  std::setvbuf(mFile, nullptr, _IOFBF, std::size_t(1) << 20);
  std::uint8_t preamble[16];
  std::memcpy(preamble, kModelFileMagic, sizeof kModelFileMagic);
  const std::uint32_t words[2] = {kModelFileVersion, 0};
  // The version fills bytes 8 to 11 and the flags, all zero, bytes 12 to 15, each with its lowest
  // byte first.
  for (int w = 0; w < 2; ++w) {
    for (int i = 0; i < 4; ++i) preamble[8 + 4 * w + i] = static_cast<std::uint8_t>(words[w] >> (8 * i));
  }
  try {
    put(preamble, sizeof preamble);
  } catch (...) {
    // No destructor runs for an object whose constructor threw.
    std::fclose(mFile);
    mFile = nullptr;
    std::filesystem::remove(mTemporary, ignored);
    throw;
  }
}

ModelFileWriter::~ModelFileWriter() {
  // The stream is closed before the removal because some systems do not delete an open file. After
  // a failed close or rename in commit, mFile is already null but the temporary file is still
  // removed here.
  if (mFile) std::fclose(mFile);
  if (!mCommitted) {
    std::error_code ignored;
    std::filesystem::remove(mTemporary, ignored);
  }
}

void ModelFileWriter::fail(const char* what) {
  // Saved first, since building the message may allocate and change errno. Callers set errno to 0
  // before the operation, so a leftover value is not reported as the cause.
  const int error = errno;
  throw ModelFileError(std::string(what) + (error ? ": " + systemMessage(error) : ""));
}

void ModelFileWriter::put(const void* data, std::size_t bytes) {
  if (!mFile) throw std::logic_error("model file: written after commit");
  // Lets an empty section pass a null pointer, as commit does for the end section.
  if (bytes == 0) return;
  errno = 0;
  if (std::fwrite(data, 1, bytes, mFile) != bytes) fail("write failed");
  // Counts bytes handed to the stream, which may still be in its buffer; errors in writing those
  // out can surface as late as the flush in commit.
  mWritten += bytes;
}

void ModelFileWriter::writeHeader(const ModelFileHeader& header) {
  const std::vector<std::uint8_t> bytes = encodeHeader(header);
  // readHeader passes the same bound when it reads the section, so a larger header is refused
  // while writing instead of producing a file that cannot be opened.
  if (bytes.size() > kMaxHeaderBytes) throw ModelFileError("the header is too large to be read back");
  writeSection(kHeaderSection, ModelElement::U8, 1, bytes.data(), bytes.size());
}

// Stores the descriptor, the elements and then the digest. `data` must hold `count` elements of
// `elementSize` bytes. The digest covers the descriptor too, so a damaged name, type or count
// shows up as well as damaged data.
void ModelFileWriter::writeSection(std::string_view name, ModelElement type, std::size_t elementSize,
                                   const void* data, std::uint64_t count) {
  if (name.empty() || name.size() > kMaxSectionName) throw std::invalid_argument("model file section name");
  const std::vector<std::uint8_t> descriptor = sectionDescriptor(name, type, elementSize, count);
  XXH3_state_t state;
  XXH3_64bits_reset(&state);
  XXH3_64bits_update(&state, descriptor.data(), descriptor.size());
  put(descriptor.data(), descriptor.size());
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  const std::uint64_t total = count * elementSize;
  std::vector<std::uint8_t> swapped;
  for (std::uint64_t at = 0; at < total;) {
    // A section of 10 MiB goes out as pieces of 4, 4 and 2 MiB. The piece size is a multiple of
    // any power-of-two element size up to its own, so such elements are not split between pieces,
    // which the byte swap relies on.
    const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, total - at));
    const std::uint8_t* from = bytes + at;
    if (!hostIsLittleEndian()) {
      // The caller's data is const, so the swap works on a copy; the buffer keeps its capacity
      // from piece to piece.
      swapped.assign(from, from + piece);
      swapElements(swapped.data(), elementSize, piece / elementSize);
      from = swapped.data();
    }
    // Runs on the swapped bytes, so the digest describes the file's contents and does not depend
    // on the host.
    XXH3_64bits_update(&state, from, piece);
    put(from, piece);
    at += piece;
  }
  const std::uint64_t digest = XXH3_64bits_digest(&state);
  std::uint8_t tail[8];
  for (int i = 0; i < 8; ++i) tail[i] = static_cast<std::uint8_t>(digest >> (8 * i));
  put(tail, sizeof tail);
}

void ModelFileWriter::commit() {
  if (!mFile) throw std::logic_error("model file: committed twice");
  // Marks the file as complete: finish refuses a file that does not have this section where the
  // data ends.
  writeSection(kEndSection, ModelElement::U8, 1, nullptr, 0);
  errno = 0;
  if (std::fflush(mFile) != 0) fail("flush failed");
  std::FILE* file = mFile;
  // Cleared before fclose because the stream is gone even when closing fails, and the destructor
  // must not close it a second time.
  mFile = nullptr;
  errno = 0;
  if (std::fclose(file) != 0) fail("close failed");
  std::error_code error;
  // Replaces an existing file at the target. Until this step the previous model there is
  // untouched, whatever failed before.
  std::filesystem::rename(mTemporary, mPath, error);
  if (error) throw ModelFileError("rename failed: " + error.message());
  // Set last, so an exception at any earlier step leaves the destructor to delete the temporary
  // file.
  mCommitted = true;
}

// --- reading ---------------------------------------------------------------

struct ModelFileReader::Source {
  virtual ~Source() = default;
  // Reads exactly `bytes` or returns false.
  virtual bool read(void* out, std::size_t bytes) = 0;
  // True when nothing is left (a file may have grown since its size was taken).
  virtual bool exhausted() = 0;
};

// What beginSection hands to readSectionInto. While one exists the reader stands at the first data
// byte of that section, and no other section can be begun.
struct ModelFileReader::Open {
  std::string name;
  std::uint64_t count = 0;
  std::size_t elementSize = 0;
  // Already holds the descriptor's bytes when the data starts, in the order writeSection hashed
  // them.
  XXH3_state_t state;
};

namespace {

// Owns the stream and closes it with the reader.
class StdioSource final : public ModelFileReader::Source {
public:
  explicit StdioSource(std::FILE* file) : mFile(file) {}
  ~StdioSource() override { std::fclose(mFile); }
  bool read(void* out, std::size_t bytes) override { return std::fread(out, 1, bytes, mFile) == bytes; }
  bool exhausted() override {
    std::uint8_t extra = 0;
    // Tries to read one byte more, which consumes it if there is one, so this belongs after the
    // last read.
    return std::fread(&extra, 1, 1, mFile) == 0;
  }

private:
  std::FILE* mFile;
};

// Reads from the caller's bytes without copying them: they must stay in place as long as the
// reader is used.
class MemorySource final : public ModelFileReader::Source {
public:
  MemorySource(const std::uint8_t* data, std::size_t size) : mData(data), mSize(size) {}
  bool read(void* out, std::size_t bytes) override {
    if (bytes > mSize - mAt) return false;
    // memcpy must not be given a null pointer even for zero bytes, and an empty source may have
    // one.
    if (bytes) std::memcpy(out, mData + mAt, bytes);
    mAt += bytes;
    return true;
  }
  bool exhausted() override { return mAt == mSize; }

private:
  const std::uint8_t* mData;
  std::size_t mSize;
  std::size_t mAt = 0;
};

} // namespace

ModelFileReader::ModelFileReader(std::unique_ptr<Source> source) : mSource(std::move(source)) {}
// Defaulted here, where Source and Open are complete types, because destroying or replacing what a
// unique_ptr holds needs the full type.
ModelFileReader::ModelFileReader(ModelFileReader&&) noexcept = default;
ModelFileReader& ModelFileReader::operator=(ModelFileReader&&) noexcept = default;
ModelFileReader::~ModelFileReader() = default;

ModelFileReader ModelFileReader::open(const std::string& path) {
  std::error_code error;
  // Folders, pipes and devices are refused before fopen: the reader needs a size known in advance,
  // and opening a pipe could block.
  const bool regular = std::filesystem::is_regular_file(path, error);
  if (!regular) throw ModelFileError(error ? error.message() : "not a file");
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (error) throw ModelFileError(error.message());
  errno = 0;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) throw ModelFileError(systemMessage(errno));
  std::setvbuf(file, nullptr, _IONBF, 0); // pieces are large: read straight into the model
  ModelFileReader reader(std::make_unique<StdioSource>(file));
  reader.mSize = static_cast<std::uint64_t>(size);
  return reader;
}

ModelFileReader ModelFileReader::fromBytes(const std::uint8_t* data, std::size_t size) {
  ModelFileReader reader(std::make_unique<MemorySource>(data, size));
  reader.mSize = size;
  return reader;
}

void ModelFileReader::refuse(std::string_view section, const std::string& problem) {
  throw ModelFileError("section " + std::string(section) + " " + problem);
}

// Every read of the file's contents except the probe at the end goes through here. mPosition stays
// at or below mSize, so the subtraction cannot wrap; the source's own failure covers a file that
// shrank after its size was taken.
void ModelFileReader::take(void* out, std::size_t bytes, std::string_view where) {
  if (bytes > mSize - mPosition || !mSource->read(out, bytes)) {
    throw ModelFileError("the file is truncated (in " + std::string(where) + ")");
  }
  mPosition += bytes;
}

// Must be the first read, as the sections follow the preamble directly. The checks run from magic
// to version to flags to header, so each part is interpreted after what precedes it has been
// accepted. The returned reference points into the reader.
const ModelFileHeader& ModelFileReader::readHeader(std::string_view plugin) {
  std::uint8_t preamble[16] = {};
  if (mSize < sizeof preamble) {
    // A cut inside the preamble of a model file, or something else.
    const auto have = static_cast<std::size_t>(std::min<std::uint64_t>(mSize, sizeof kModelFileMagic));
    take(preamble, static_cast<std::size_t>(mSize), "the preamble");
    if (have > 0 && std::memcmp(preamble, kModelFileMagic, have) == 0) {
      throw ModelFileError("the file is truncated (in the preamble)");
    }
    throw ModelFileError("not a model file");
  }
  take(preamble, sizeof preamble, "the preamble");
  if (std::memcmp(preamble, kModelFileMagic, sizeof kModelFileMagic) != 0) throw ModelFileError("not a model file");
  std::uint32_t version = 0;
  for (int i = 0; i < 4; ++i) version |= std::uint32_t(preamble[8 + i]) << (8 * i);
  // Tested before the flags and the header, since a newer version may give them another layout and
  // would otherwise be reported as damage.
  if (version > kModelFileVersion) {
    throw ModelFileError("the file has format version " + std::to_string(version) + ", newer than this plug-in reads (" +
                         std::to_string(kModelFileVersion) + ")");
  }
  if (version == 0) throw ModelFileError("not a model file (format version 0)");
  // No checksum covers the preamble: a flag this version does not know is
  // either damage or a meaning it would miss.
  std::uint32_t flags = 0;
  for (int i = 0; i < 4; ++i) flags |= std::uint32_t(preamble[12 + i]) << (8 * i);
  if (flags != 0) {
    throw ModelFileError("the file sets flags this version does not know (" + std::to_string(flags) + ")");
  }
  const std::vector<std::uint8_t> bytes = readArray<std::uint8_t>(kHeaderSection, kMaxHeaderBytes);
  mHeader = decodeHeader(bytes);
  if (mHeader.plugin != plugin) {
    throw ModelFileError("the file holds a model of " + mHeader.plugin + ", not of " + std::string(plugin));
  }
  return mHeader;
}

// Checks the descriptor against what the caller expects and returns the element count, so that
// memory can be sized before readSectionInto is called. There is no way back in the file: after an
// exception here the position lies inside the section and reading cannot go on.
std::uint64_t ModelFileReader::beginSection(std::string_view name, ModelElement type, std::size_t elementSize,
                                            std::uint64_t maxCount) {
  if (mOpen) throw std::logic_error("model file: a section begun was not read");
  const std::string where = "section " + std::string(name);
  std::uint8_t length[2];
  take(length, 2, where);
  const std::size_t nameLength = std::size_t(length[0]) | (std::size_t(length[1]) << 8);
  if (nameLength == 0 || nameLength > kMaxSectionName) refuse(name, "is missing (the file is damaged there)");
  std::string found(nameLength, '\0');
  take(found.data(), nameLength, where);
  // Sections are not searched for: the next one in the file has to be the one asked for.
  if (found != name) {
    refuse(name, "is missing (found " + (found == kEndSection ? std::string("the end") : "section " + found) + ")");
  }
  std::uint8_t rest[10];
  take(rest, sizeof rest, where);
  if (rest[0] != static_cast<std::uint8_t>(type) || rest[1] != elementSize) refuse(name, "holds the wrong type");
  std::uint64_t count = 0;
  for (int i = 0; i < 8; ++i) count |= std::uint64_t(rest[2 + i]) << (8 * i);
  const std::uint64_t left = mSize - mPosition;
  // The count has not passed a checksum yet, so it is bounded before anyone allocates by it. Eight
  // bytes are kept for the digest, and dividing avoids an overflowing product: with 108 bytes left
  // and 8-byte elements, 12 are accepted and 13 refused. elementSize must not be 0.
  if (left < 8 || count > (left - 8) / elementSize) {
    throw ModelFileError("the file is truncated (section " + std::string(name) + " claims " + std::to_string(count) +
                         " elements)");
  }
  if (count > maxCount) refuse(name, "holds " + std::to_string(count) + " elements, more than " + std::to_string(maxCount));
  // XXH3's state asks for 64-byte alignment, which make_unique respects through C++17's aligned
  // new.
  auto open = std::make_unique<Open>();
  open->name = std::string(name);
  open->count = count;
  open->elementSize = elementSize;
  XXH3_64bits_reset(&open->state);
  // Name, type and element size were just found equal to the file's, so the rebuilt descriptor has
  // the same bytes as the stored one.
  const std::vector<std::uint8_t> descriptor = sectionDescriptor(name, type, elementSize, count);
  XXH3_64bits_update(&open->state, descriptor.data(), descriptor.size());
  // Set at the very end, so a refused section does not count as begun.
  mOpen = std::move(open);
  return count;
}

// `out` must have room for count * elementSize bytes. It is filled before the digest is known, so
// after an exception its contents must be thrown away.
void ModelFileReader::readSectionInto(void* out, std::size_t elementSize, std::uint64_t count) {
  if (!mOpen || count != mOpen->count || elementSize != mOpen->elementSize) {
    throw std::logic_error("model file: read a section not begun as such");
  }
  const std::string where = "section " + mOpen->name;
  auto* bytes = static_cast<std::uint8_t*>(out);
  const std::uint64_t total = count * elementSize;
  for (std::uint64_t at = 0; at < total;) {
    // Cancelling leaves the section open, and a later beginSection then throws std::logic_error: a
    // cancelled reader is meant to be dropped.
    algorithm::throwIfCancelled();
    const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, total - at));
    take(bytes + at, piece, where);
    XXH3_64bits_update(&mOpen->state, bytes + at, piece);
    at += piece;
  }
  std::uint8_t tail[8];
  take(tail, sizeof tail, where);
  std::uint64_t stored = 0;
  for (int i = 0; i < 8; ++i) stored |= std::uint64_t(tail[i]) << (8 * i);
  const bool intact = stored == XXH3_64bits_digest(&mOpen->state);
  // Copied because the reset destroys the original and the message still needs it.
  const std::string name = mOpen->name;
  mOpen.reset();
  if (!intact) refuse(name, "fails its checksum (the file is damaged)");
  // Done after the digest, which covers the bytes as they lie in the file.
  if (!hostIsLittleEndian()) swapElements(out, elementSize, static_cast<std::size_t>(count));
}

void ModelFileReader::finish() {
  beginArray<std::uint8_t>(kEndSection, 0);
  // With no elements the loop does not run and the null pointer is not touched, but the end
  // section's digest is still checked.
  readSectionInto(nullptr, 1, 0);
  // The first test finds bytes within the size taken at opening, the second finds bytes added to
  // the file since then.
  if (mPosition != mSize || !mSource->exhausted()) throw ModelFileError("the file holds data after its end");
}

} // namespace veltra::client
