#pragma once
// The model file: an analysed model kept on disk, so that a set can start
// from analyses made beforehand. docs/MODEL_FILE.md describes the layout.
//
//   preamble  "VELTRAGM", format version (u32), flags (u32, 0)
//   sections  "header" (the ModelFileHeader, below), then the model's
//             arrays in the order its plug-in writes them, then "end"
//
// Every section is: name length (u16), name, element type (u8), element
// size (u8), element count (u64), the elements, and a 64-bit XXH3 checksum
// of everything before it in the section. All numbers are little-endian.
//
// The reader trusts nothing it has not checked: a section's length is held
// against what the file still holds (and against the caller's bound) before
// anything is allocated for it, and its checksum is checked before the
// caller may use what was read. Every refusal throws ModelFileError with a
// message that names the problem (truncated, checksum, not a model file, a
// newer version, another plug-in's file).
//
// The writer writes to a temporary file beside the target and renames it
// over the target only once everything is written and closed: a failed
// write never leaves a partial file under the name. No other file is
// touched.
//
// Non-real-time only: these do file I/O and allocate. One thread per object.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace veltra::client {

inline constexpr char kModelFileMagic[8] = {'V', 'E', 'L', 'T', 'R', 'A', 'G', 'M'};
inline constexpr std::uint32_t kModelFileVersion = 1;

// Whether this host stores numbers little-endian, as the file does (so
// arrays go to and from it without conversion).
bool hostIsLittleEndian() noexcept;

// A file refused (or a write that failed), with what is wrong.
class ModelFileError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// The element types a section may hold.
enum class ModelElement : std::uint8_t { U8 = 1, I32 = 2, U32 = 3, I64 = 4, U64 = 5, F32 = 6, F64 = 7 };

template <class T>
constexpr ModelElement modelElementOf() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return ModelElement::U8;
  else if constexpr (std::is_same_v<T, std::int32_t>) return ModelElement::I32;
  else if constexpr (std::is_same_v<T, std::uint32_t>) return ModelElement::U32;
  else if constexpr (std::is_same_v<T, std::int64_t>) return ModelElement::I64;
  else if constexpr (std::is_same_v<T, std::uint64_t>) return ModelElement::U64;
  else if constexpr (std::is_same_v<T, float>) return ModelElement::F32;
  else {
    static_assert(std::is_same_v<T, double>, "a model file holds 8-to-64-bit integers, floats and doubles");
    return ModelElement::F64;
  }
}

// What a model was made from and with: checked against the instance's
// source before a file is read, and enough to tell which analysis made it.
struct ModelOrigin {
  double sampleRate = 0.0;        // the rate the analysis used
  std::int64_t sourceFrames = 0;  // samples in channel 0 of the source
  std::uint64_t sourceDigest = 0; // sourceDigest() of channel 0
};

// The checksum of a source's channel 0 (its samples as the analysis reads
// them, doubles), as ModelOrigin keeps it.
std::uint64_t sourceDigest(const double* samples, std::size_t count);

struct ModelFileHeader {
  std::string plugin;     // the plug-in that wrote it, e.g. "VeltraGraphPlay"
  std::string codeScheme; // how the distances are stored, e.g. "u8-floor-jsd-1"
  // The effective spectral settings of the analysis.
  std::int64_t windowSize = 0;
  std::int64_t hopSize = 0;
  std::int64_t fftSize = 0;
  std::int64_t frames = 0; // T
  ModelOrigin origin;
  // Every analysis parameter, by its name, as the analysis used it.
  std::vector<std::pair<std::string, double>> parameters;

  // The value of `name`; throws ModelFileError ("missing header entry") when absent.
  double parameter(std::string_view name) const;
};

class ModelFileWriter {
public:
  // Opens a fresh temporary file in the folder of `path`. Throws
  // ModelFileError when it cannot (no such folder, no permission).
  explicit ModelFileWriter(std::string path);
  // Removes the temporary file unless commit() succeeded.
  ~ModelFileWriter();
  ModelFileWriter(const ModelFileWriter&) = delete;
  ModelFileWriter& operator=(const ModelFileWriter&) = delete;

  // The first section; throws ModelFileError on a write error.
  void writeHeader(const ModelFileHeader& header);

  // One section of `count` elements. Throws ModelFileError on a write error.
  template <class T>
  void writeArray(std::string_view name, const T* data, std::uint64_t count) {
    writeSection(name, modelElementOf<T>(), sizeof(T), data, count);
  }
  template <class T, class A>
  void writeArray(std::string_view name, const std::vector<T, A>& values) {
    writeArray(name, values.data(), values.size());
  }
  // One value as a section of one element.
  template <class T>
  void writeValue(std::string_view name, T value) {
    writeArray(name, &value, 1);
  }

  // Writes the end marker, flushes and closes the file and renames it over
  // the target. Throws ModelFileError (the target untouched) when any of
  // that fails.
  void commit();

  // Bytes written so far.
  std::uint64_t size() const { return mWritten; }
  const std::string& path() const { return mPath; }

private:
  void writeSection(std::string_view name, ModelElement type, std::size_t elementSize, const void* data,
                    std::uint64_t count);
  void put(const void* data, std::size_t bytes);
  void fail(const char* what);

  std::string mPath;
  std::string mTemporary;
  std::FILE* mFile = nullptr;
  std::uint64_t mWritten = 0;
  bool mCommitted = false;
};

class ModelFileReader {
public:
  // Opens `path`. Throws ModelFileError when it cannot be opened.
  static ModelFileReader open(const std::string& path);
  // Reads from memory that outlives the reader (tests, fuzzing).
  static ModelFileReader fromBytes(const std::uint8_t* data, std::size_t size);

  ModelFileReader(ModelFileReader&&) noexcept;
  ModelFileReader& operator=(ModelFileReader&&) noexcept;
  ~ModelFileReader();

  // Reads the preamble and the header section. Refuses a file that is not
  // a model file, one of a newer version, one whose header is damaged, and
  // one written by another plug-in than `plugin`.
  const ModelFileHeader& readHeader(std::string_view plugin);
  const ModelFileHeader& header() const { return mHeader; }

  // The next section must be called `name` and hold elements of T, at most
  // `maxCount` of them (and no more than the file still holds): returns
  // their count. Nothing is allocated before these checks pass.
  template <class T>
  std::uint64_t beginArray(std::string_view name, std::uint64_t maxCount) {
    return beginSection(name, modelElementOf<T>(), sizeof(T), maxCount);
  }
  // Reads the elements of the section begun, `count` = beginArray's, into
  // `out`, and checks the section's checksum. On a throw `out` may hold part
  // of the data: the caller drops it.
  template <class T>
  void readArrayInto(T* out, std::uint64_t count) {
    readSectionInto(out, sizeof(T), count);
  }
  // beginArray then readArrayInto, into a fresh vector; with `exactCount`
  // the section must hold exactly that many.
  template <class T>
  std::vector<T> readArray(std::string_view name, std::uint64_t maxCount) {
    const std::uint64_t count = beginArray<T>(name, maxCount);
    std::vector<T> values(static_cast<std::size_t>(count));
    readArrayInto(values.data(), count);
    return values;
  }
  template <class T>
  std::vector<T> readExactArray(std::string_view name, std::uint64_t exactCount) {
    std::vector<T> values = readArray<T>(name, exactCount);
    if (values.size() != exactCount) refuse(name, "holds " + std::to_string(values.size()) + " elements, not " +
                                                        std::to_string(exactCount));
    return values;
  }
  template <class T>
  T readValue(std::string_view name) {
    return readExactArray<T>(name, 1)[0];
  }

  // The end marker, and nothing after it.
  void finish();

  std::uint64_t fileSize() const { return mSize; }

  // Throws ModelFileError "section <name> <problem>": for a caller's own
  // checks of what a section holds (an index beyond T, say).
  [[noreturn]] static void refuse(std::string_view section, const std::string& problem);

  // Where the bytes come from (a file, memory).
  struct Source;

private:
  explicit ModelFileReader(std::unique_ptr<Source> source);
  std::uint64_t beginSection(std::string_view name, ModelElement type, std::size_t elementSize,
                             std::uint64_t maxCount);
  void readSectionInto(void* out, std::size_t elementSize, std::uint64_t count);
  void take(void* out, std::size_t bytes, std::string_view where);

  std::unique_ptr<Source> mSource;
  std::uint64_t mSize = 0;
  std::uint64_t mPosition = 0;
  ModelFileHeader mHeader;
  // The section begun: its name, element count and running checksum.
  struct Open;
  std::unique_ptr<Open> mOpen;
};

} // namespace veltra::client
