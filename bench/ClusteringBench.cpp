// How often the spectral clustering misses groups of frames that are plainly
// apart, over many k-means starts, as first built and after each mend.
//
// Every fixture is real sound through the analysis's own front end (mel
// bands, Jensen-Shannon distances as floats with exact pairs): steady tones
// of distinct pitch, and a made-up song of four sections. "Separate" groups
// are analysed one by one and their frames put side by side, so no frame
// mixes two groups; "bridged" groups are one source whose sections cross-fade,
// and the frames whose window reaches into a cross-fade belong to no group.
// A trial fails unless every group's frames carry one label and no two groups
// share one (bridge frames may go either way). Trials differ in their k-means
// start only: each draws the next values of the process-wide rand sequence.
//
// Variants (the spectrum of a fixture is computed once per variant; the
// first three start every point in a random cluster, as first built):
//   as built      the solver on the whole Laplacian from the all-ones start,
//                 the count 2 J + 2, k-means whose means step stops at the
//                 first empty cluster (the later clusters keep stale means)
//   mend 1        the same with the production k-means (every mean computed)
//   mends 1, 2    every component's exact eigenvalue-0 vector and the count
//                 J + 1 (the production spectrum), k-means still from the
//                 random start
//   mends 1-3     the production clustering: k-means from a k-means++ start
//
//   veltra_clustering_bench [--trials N] [--song-seconds S] [--song-trials N]
//                           [--profile-seconds S] [--threads 1,2,...]
//
// The next section clusters S seconds of the benchmark's music-like source
// with the default 10 clusters and counts the trials that print "Warning:
// empty cluster". --profile-seconds times each step of the clustering of
// that source (10 clusters) for each thread count of --threads (0: all),
// and checks that the labels are the same for every count; five minutes
// need about 3 GB (run it under the machine's big-memory lock).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "algorithm/DataSet.hpp"
#include "algorithm/JensenShannon.hpp"
#include "algorithm/Parallel.hpp"
#include "algorithm/SourceAnalysis.hpp"
#include "bench/support/BenchSource.hpp"
#include "bench/support/Figures.hpp"
#include "clients/FrameDistances.hpp"
#include "clients/graphgrain/GraphComponents.hpp"
#include "clients/graphgrain/KMeans.hpp"
#include "clients/graphgrain/SpectralClustering.hpp"
#include "clients/graphgrain/StandardRand.hpp"

namespace {

using namespace veltra;
using namespace veltra::client::graphgrain;
using veltra::client::FrameDistances;

constexpr int kRate = 44100;
constexpr Index kWindow = 2048, kFFT = 2048, kHopSize = 512, kBands = 64;

// --- sound ---------------------------------------------------------------------

struct Partial {
  double frequency, level;
};

// `hops` hops of partials at their levels with a slow tremolo and a noise
// floor 40 dB down, seeded.
std::vector<double> steady(Index hops, const std::vector<Partial>& partials, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::uniform_real_distribution<double> phase(0.0, 6.283185307179586);
  std::vector<double> phases;
  for (std::size_t p = 0; p < partials.size(); ++p) phases.push_back(phase(rng));
  std::vector<double> out(static_cast<std::size_t>(hops * kHopSize));
  for (std::size_t n = 0; n < out.size(); ++n) {
    const double t = static_cast<double>(n) / kRate;
    double x = 0.003 * noise(rng);
    for (std::size_t p = 0; p < partials.size(); ++p)
      x += partials[p].level * (1.0 + 0.2 * std::sin(6.283185307179586 * 3.0 * t)) *
           std::sin(6.283185307179586 * partials[p].frequency * t + phases[p]);
    out[n] = 0.2 * x;
  }
  return out;
}

// `frames` frames of a tone, each with its whole window in the tone.
std::vector<double> tone(Index frames, double frequency, unsigned seed) {
  return steady(frames - 1 + kWindow / kHopSize, {{frequency, 1.0}}, seed);
}

// A section of the made-up song: a held chord (the section's colour) under a
// melody of 0.3 s notes, each with three harmonics.
std::vector<double> songSection(Index hops, const std::vector<double>& chord, const std::vector<double>& melody,
                                unsigned seed) {
  std::vector<Partial> pad;
  for (double f : chord) pad.push_back({f, 0.8});
  std::vector<double> out = steady(hops, pad, seed);
  const auto noteLength = static_cast<std::size_t>(0.3 * kRate);
  for (std::size_t n = 0; n < out.size(); ++n) {
    const double f = melody[(n / noteLength) % melody.size()];
    const double since = static_cast<double>(n % noteLength) / kRate;
    double x = 0.0;
    for (int h = 1; h <= 3; ++h) x += std::exp(-0.7 * h) * std::sin(6.283185307179586 * f * h * since);
    out[n] += 0.2 * 0.2 * std::exp(-3.0 * since) * x;
  }
  return out;
}

RealRowMatrix bandsOf(const std::vector<double>& samples) {
  const algorithm::ConstRealView view(samples.data(), static_cast<Index>(samples.size()), Eigen::InnerStride<>(1));
  return algorithm::bandMatrix(view, kRate, {kWindow, kHopSize, kFFT}, kBands);
}

FrameDistances distancesOf(const RealRowMatrix& bands) {
  return FrameDistances(algorithm::JensenShannonShapes(bands));
}

// --- fixtures ------------------------------------------------------------------

struct Fixture {
  std::string name;
  Index clusters = 2;
  FrameDistances distances;
  std::vector<int> group;  // per frame; -1 for a bridge frame
  Index groups = 0;
};

// Each section analysed on its own; the frames of all side by side.
Fixture separate(std::string name, Index clusters, const std::vector<std::vector<double>>& sections) {
  Fixture f;
  f.name = std::move(name);
  f.clusters = clusters;
  std::vector<RealRowMatrix> parts;
  Index rows = 0;
  for (const auto& s : sections) {
    // Only the frames whose window lies wholly in the section: the first and
    // last ones also hear the silence around it.
    const RealRowMatrix bands = bandsOf(s);
    const Index first = kWindow / 2 / kHopSize;
    const Index last = (static_cast<Index>(s.size()) - kWindow / 2) / kHopSize;  // inclusive
    parts.push_back(bands.middleRows(first, last - first + 1));
    rows += parts.back().rows();
  }
  RealRowMatrix bands(rows, kBands);
  Index at = 0;
  for (std::size_t g = 0; g < parts.size(); ++g) {
    bands.middleRows(at, parts[g].rows()) = parts[g];
    at += parts[g].rows();
    f.group.insert(f.group.end(), static_cast<std::size_t>(parts[g].rows()), static_cast<int>(g));
  }
  f.groups = static_cast<Index>(sections.size());
  f.distances = distancesOf(bands);
  return f;
}

// One source: the sections one after the other, each pair cross-faded over
// `fadeHops` hops (0: a cut). A frame belongs to a section when its whole
// window lies in that section's own samples.
Fixture joined(std::string name, Index clusters, const std::vector<std::vector<double>>& sections, Index fadeHops) {
  const std::size_t fade = static_cast<std::size_t>(fadeHops * kHopSize);
  std::vector<double> source;
  std::vector<std::pair<std::size_t, std::size_t>> own;  // [begin, end) of each section's unmixed samples
  for (std::size_t g = 0; g < sections.size(); ++g) {
    const std::vector<double>& s = sections[g];
    const std::size_t begin = source.size() >= fade && g > 0 ? source.size() - fade : source.size();
    for (std::size_t n = 0; n < s.size(); ++n) {
      const std::size_t at = begin + n;
      const double in = g > 0 && n < fade ? static_cast<double>(n) / static_cast<double>(fade) : 1.0;
      if (at < source.size()) {
        const double out = 1.0 - in;
        source[at] = out * source[at] + in * s[n];
      } else {
        source.push_back(s[n]);
      }
    }
    own.push_back({g > 0 ? begin + fade : begin, begin + s.size() - (g + 1 < sections.size() ? fade : 0)});
  }
  Fixture f;
  f.name = std::move(name);
  f.clusters = clusters;
  f.groups = static_cast<Index>(sections.size());
  const RealRowMatrix bands = bandsOf(source);
  for (Index t = 0; t < bands.rows(); ++t) {
    const long lo = static_cast<long>(t * kHopSize) - kWindow / 2, hi = lo + kWindow;
    int g = -1;
    for (std::size_t s = 0; s < own.size(); ++s)
      if (lo >= static_cast<long>(own[s].first) && hi <= static_cast<long>(own[s].second)) g = static_cast<int>(s);
    f.group.push_back(g);
  }
  f.distances = distancesOf(bands);
  return f;
}

std::vector<Fixture> fixtures() {
  std::vector<Fixture> all;
  all.push_back(separate("two groups 30 + 30, c = 2", 2, {tone(30, 300, 1), tone(30, 3000, 2)}));
  all.push_back(separate("10 + 30, c = 2", 2, {tone(10, 440, 3), tone(30, 1760, 4)}));
  all.push_back(separate("45 + 70, c = 2", 2, {tone(45, 500, 5), tone(70, 2500, 6)}));
  const std::vector<std::vector<double>> three = {tone(100, 300, 7), tone(100, 1200, 8), tone(100, 4800, 9)};
  all.push_back(separate("3 x 100 separate, c = 3", 3, three));
  all.push_back(separate("3 x 100 separate, c = 0", 0, three));
  all.push_back(joined("3 x 100 bridged, c = 3", 3, three, 4));
  std::vector<std::vector<double>> ten;
  for (int g = 0; g < 10; ++g) ten.push_back(tone(60, 110.0 * std::pow(1.5, g), 10 + static_cast<unsigned>(g)));
  all.push_back(separate("10 x 60 separate, c = 10", 10, ten));
  const std::vector<std::vector<double>> song = {
      songSection(120, {110, 138.6, 164.8}, {440, 523, 587, 659}, 21),
      songSection(120, {196, 246.9, 293.7, 392}, {784, 880, 988, 1175}, 22),
      songSection(120, {1318, 1661, 1976}, {330, 392, 440, 494}, 23),
      songSection(120, {73.4, 87.3, 110, 3520}, {1760, 1975, 2093, 2349}, 24)};
  all.push_back(joined("song of 4 sections, c = 4", 4, song, 0));
  all.push_back(joined("song of 4 sections, c = 0", 0, song, 0));
  return all;
}

// --- the clusterings compared ----------------------------------------------------

// k-means with the means step that ends at the first empty cluster, written
// out plainly: the later clusters keep the means of the previous pass.
// The start as first built: every point joins cluster round((k - 1) r / 32767)
// for its own draw r (single precision), so every start mean sits near the
// overall mean.
std::vector<std::int32_t> randomStart(Index n, Index k) {
  std::vector<std::int32_t> assignment(static_cast<std::size_t>(n));
  for (auto& a : assignment) {
    const float unit = ((2.0f * static_cast<float>(standardRand()) / 32767.0f) - 1.0f) * 0.5f + 0.5f;
    a = static_cast<std::int32_t>(std::lround(static_cast<float>(k - 1) * unit));
  }
  return assignment;
}

std::vector<std::int32_t> staleMeansKMeans(const RealRowMatrix& points, Index k, RealMatrix& means, int& warnings) {
  const Index n = points.rows();
  std::vector<std::int32_t> assignment = randomStart(n, k);
  means = RealMatrix::Zero(k, points.cols());
  std::vector<bool> frozen(static_cast<std::size_t>(k), false);
  for (Index pass = 0; pass < kClusteringIterations; ++pass) {
    for (Index c = 0; c < k; ++c) {
      if (frozen[static_cast<std::size_t>(c)]) continue;
      Index members = 0;
      Eigen::RowVectorXd sum = Eigen::RowVectorXd::Zero(points.cols());
      for (Index p = 0; p < n; ++p)
        if (assignment[static_cast<std::size_t>(p)] == c) sum += points.row(p), ++members;
      if (members == 0) {
        frozen[static_cast<std::size_t>(c)] = true;
        ++warnings;
        break;
      }
      means.row(c) = sum / static_cast<double>(members);
    }
    bool changed = false;
    for (Index p = 0; p < n; ++p) {
      Index best = 0;
      for (Index c = 1; c < k; ++c)
        if ((points.row(p) - means.row(c)).norm() < (points.row(p) - means.row(best)).norm()) best = c;
      changed |= assignment[static_cast<std::size_t>(p)] != best;
      assignment[static_cast<std::size_t>(p)] = static_cast<std::int32_t>(best);
    }
    if (!changed) break;
  }
  return assignment;
}

struct Trial {
  std::vector<std::int64_t> labels;
  Index k = 0;
  bool warned = false;
};

// The count as first built: 2 J + 2.
Index doubledGapCount(const RealVector& values, Index maxCount) {
  Index largest = 0;
  for (Index j = 1; j + 2 < values.size(); ++j)
    if (values[j + 1] - values[j] > values[largest + 1] - values[largest]) largest = j;
  return std::min(maxCount, 2 * largest + 2);
}

enum class Variant { AsBuilt, MendOne, MendsOneTwo };

// The earlier variants composed from the clustering's steps, all from the
// random start; the spectrum is computed once for all trials.
std::vector<Trial> composedTrials(const Fixture& f, int trials, Variant variant) {
  const Index T = f.distances.frameCount();
  const Index m0 = f.clusters >= 1 ? f.clusters : std::min<Index>(T, kMaxAutomaticClusters);
  const Index nev = m0 + 1;
  const Index ncv = std::max<Index>(2 * nev + 1, std::lround(std::sqrt(static_cast<double>(T))));
  const NormalisedLaplacian laplacian = normalisedLaplacian(f.distances);
  const bool mended = variant == Variant::MendsOneTwo;
  const Eigenpairs pairs =
      mended ? laplacianEigenpairs(laplacian, nev, ncv) : smallestEigenpairs(laplacian.lower, nev, ncv);
  const Index automatic = mended ? automaticClusterCount(pairs.values, m0) : doubledGapCount(pairs.values, m0);
  const Index k = f.clusters >= 1 ? f.clusters : automatic;
  const RealRowMatrix embedding = unitRowEmbedding(pairs.vectors, std::min<Index>(k, pairs.vectors.cols()));
  std::vector<Trial> out;
  for (int t = 0; t < trials; ++t) {
    Trial trial;
    trial.k = k;
    std::vector<std::int32_t> assignments;
    RealMatrix means;
    if (variant == Variant::AsBuilt) {
      int warnings = 0;
      assignments = staleMeansKMeans(embedding, embedding.cols(), means, warnings);
      trial.warned = warnings > 0;
    } else {
      std::ostringstream quiet;
      auto* previous = std::cout.rdbuf(quiet.rdbuf());
      KMeans kmeans;
      kmeans.train(embedding, embedding.cols(), kClusteringIterations, randomStart(T, embedding.cols()));
      std::cout.rdbuf(previous);
      assignments = kmeans.assignments();
      means = kmeans.means();
      trial.warned = !quiet.str().empty();
    }
    trial.labels.assign(assignments.begin(), assignments.end());
    mergeSmallClusters(trial.labels, assignments, means);
    out.push_back(std::move(trial));
  }
  return out;
}

std::vector<Trial> productionTrials(const FrameDistances& distances, Index clusters, int trials) {
  std::vector<Trial> out;
  for (int t = 0; t < trials; ++t) {
    std::ostringstream quiet;
    auto* previous = std::cout.rdbuf(quiet.rdbuf());
    KMeans kmeans;
    Trial trial;
    trial.labels = spectralClustering(distances, clusters, kmeans);
    std::cout.rdbuf(previous);
    trial.k = kmeans.k();
    trial.warned = !quiet.str().empty();
    out.push_back(std::move(trial));
  }
  return out;
}

bool separatesGroups(const std::vector<std::int64_t>& labels, const std::vector<int>& group) {
  std::map<int, std::set<std::int64_t>> labelsOfGroup;
  std::map<std::int64_t, std::set<int>> groupsOfLabel;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (group[i] < 0) continue;
    labelsOfGroup[group[i]].insert(labels[i]);
    groupsOfLabel[labels[i]].insert(group[i]);
  }
  for (const auto& [g, ls] : labelsOfGroup)
    if (ls.size() != 1) return false;
  for (const auto& [l, gs] : groupsOfLabel)
    if (gs.size() != 1) return false;
  return true;
}

struct Score {
  int failures = 0, warned = 0;
  std::map<Index, int> counts;  // k used -> trials
};

Score score(const std::vector<Trial>& trials, const Fixture& f) {
  Score s;
  for (const Trial& t : trials) {
    s.failures += !separatesGroups(t.labels, f.group);
    s.warned += t.warned;
    ++s.counts[t.k];
  }
  return s;
}

std::string describe(const Score& s, int trials) {
  char text[96];
  std::snprintf(text, sizeof text, "%5.1f %% (%d)", 100.0 * s.failures / trials, s.failures);
  std::string out = text;
  std::snprintf(text, sizeof text, " w%3d", s.warned);
  out += text;
  if (s.counts.size() == 1 && s.counts.begin()->first != 0) {
    std::snprintf(text, sizeof text, " k %ld", static_cast<long>(s.counts.begin()->first));
    out += text;
  } else {
    out += " k";
    for (const auto& [k, n] : s.counts) out += " " + std::to_string(k) + ":" + std::to_string(n);
  }
  return out;
}

// Eigenvalues below 1e-8: from the solver alone, and the components.
void verification(const Fixture& f) {
  const Index T = f.distances.frameCount();
  const Index m0 = f.clusters >= 1 ? f.clusters : std::min<Index>(T, kMaxAutomaticClusters);
  const Index nev = m0 + 1;
  const Index ncv = std::max<Index>(2 * nev + 1, std::lround(std::sqrt(static_cast<double>(T))));
  const NormalisedLaplacian laplacian = normalisedLaplacian(f.distances);
  const Eigenpairs plain = smallestEigenpairs(laplacian.lower, nev, ncv);
  const Eigenpairs mended = laplacianEigenpairs(laplacian, nev, ncv);
  const GraphComponents parts = connectedComponents(laplacian.lower);
  auto zeros = [](const RealVector& v) { return (v.array().abs() < 1e-8).count(); };
  std::printf("  %-28s T %4ld  parts %3ld  eigenvalue-0 vectors: solver alone %ld, mended %ld\n",
              f.name.c_str(), static_cast<long>(T), static_cast<long>(parts.count()),
              static_cast<long>(zeros(plain.values)), static_cast<long>(zeros(mended.values)));
  const auto head = [](const RealVector& v) {
    std::string out;
    char value[32];
    for (Index i = 0; i < std::min<Index>(v.size(), 12); ++i) {
      std::snprintf(value, sizeof value, " %.2g", std::abs(v[i]) < 1e-12 ? 0.0 : v[i]);
      out += value;
    }
    return out;
  };
  std::printf("      solver alone:%s\n      mended:      %s\n", head(plain.values).c_str(),
              head(mended.values).c_str());
}

// The clustering's steps, timed, for each thread count; the labels must be
// the same for all (k-means starts from one seeding, drawn once).
void profile(double seconds, const std::vector<Index>& threadCounts) {
  const auto length = static_cast<Index>(seconds * bench::kBenchSampleRate);
  const std::vector<float> music = bench::musicLikeSource(length);
  const std::vector<double> samples(music.begin(), music.end());
  auto at = std::chrono::steady_clock::now();
  const FrameDistances distances = distancesOf(bandsOf(samples));
  const Index T = distances.frameCount();
  std::printf("\nSteps of the clustering, %.0f s of the music-like source (T = %ld, distances in %.1f s), "
              "10 clusters:\n", seconds, static_cast<long>(T), bench::secondsSince(at));
  std::printf("  %7s | %9s | %9s | %9s | %9s | %s\n", "threads", "Laplacian", "spectrum", "k-means", "total",
              "labels");
  const Index k = 10, nev = k + 1;
  const Index ncv = std::max<Index>(2 * nev + 1, std::lround(std::sqrt(static_cast<double>(T))));
  std::vector<std::int32_t> start;
  std::vector<std::int64_t> reference;
  Index entries = -1;
  for (const Index threads : threadCounts) {
    algorithm::setAnalysisThreadCount(threads);
    at = std::chrono::steady_clock::now();
    Eigenpairs pairs;
    double laplacianTime = 0.0, spectrumTime = 0.0;
    {
      const NormalisedLaplacian laplacian = normalisedLaplacian(distances);
      laplacianTime = bench::secondsSince(at);
      entries = laplacian.lower.nonZeros();
      at = std::chrono::steady_clock::now();
      pairs = laplacianEigenpairs(laplacian, nev, ncv);
      spectrumTime = bench::secondsSince(at);
    }
    at = std::chrono::steady_clock::now();
    const RealRowMatrix embedding = unitRowEmbedding(pairs.vectors, k);
    if (start.empty()) start = seededStart(embedding, k);
    KMeans kmeans;
    kmeans.train(embedding, k, kClusteringIterations, start);
    std::vector<std::int64_t> labels(kmeans.assignments().begin(), kmeans.assignments().end());
    mergeSmallClusters(labels, kmeans.assignments(), kmeans.means());
    const double kmeansTime = bench::secondsSince(at);
    const char* same = reference.empty() ? "reference" : (labels == reference ? "same" : "DIFFERENT");
    if (reference.empty()) reference = labels;
    std::printf("  %7ld | %8.2fs | %8.2fs | %8.2fs | %8.2fs | %s\n",
                static_cast<long>(algorithm::analysisThreadCount()), laplacianTime, spectrumTime, kmeansTime,
                laplacianTime + spectrumTime + kmeansTime, same);
  }
  std::printf("  Laplacian: %ld stored entries (%.2f per frame pair), %.0f MB\n", static_cast<long>(entries),
              static_cast<double>(entries) / (static_cast<double>(T) * static_cast<double>(T)),
              laplacianBytes(T, entries) / 1e6);
  algorithm::setAnalysisThreadCount(0);
}

} // namespace

int main(int argc, char** argv) {
  int trials = 200;
  double songSeconds = 60.0;
  int songTrials = 10;
  double profileSeconds = 0.0;
  std::vector<Index> threadCounts = {1, 0};
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--trials") && i + 1 < argc) trials = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--song-seconds") && i + 1 < argc) songSeconds = std::atof(argv[++i]);
    else if (!std::strcmp(argv[i], "--song-trials") && i + 1 < argc) songTrials = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--profile-seconds") && i + 1 < argc) profileSeconds = std::atof(argv[++i]);
    else if (!std::strcmp(argv[i], "--threads") && i + 1 < argc) {
      threadCounts.clear();
      std::stringstream list(argv[++i]);
      for (std::string item; std::getline(list, item, ',');) threadCounts.push_back(std::atol(item.c_str()));
    }
    else {
      std::fprintf(stderr,
                   "usage: %s [--trials N] [--song-seconds S] [--song-trials N] [--profile-seconds S] "
                   "[--threads 1,2,...]\n",
                   argv[0]);
      return 2;
    }
  }

  if (profileSeconds > 0) {
    profile(profileSeconds, threadCounts);
    return 0;
  }
  const std::vector<Fixture> all = fixtures();
  std::printf("Spectrum of each fixture (components of the affinity graph, eigenvalues below 1e-8):\n");
  for (const Fixture& f : all) verification(f);

  std::printf("\nFailed trials of %d (w: trials that printed \"Warning: empty cluster\"; k: clusters used)\n", trials);
  std::printf("  %-28s | %-26s | %-26s | %-26s | %-26s\n", "fixture", "as built", "mend 1", "mends 1, 2",
              "mends 1-3 (production)");
  for (const Fixture& f : all) {
    const Score before = score(composedTrials(f, trials, Variant::AsBuilt), f);
    const Score first = score(composedTrials(f, trials, Variant::MendOne), f);
    const Score second = score(composedTrials(f, trials, Variant::MendsOneTwo), f);
    const Score all3 = score(productionTrials(f.distances, f.clusters, trials), f);
    std::printf("  %-28s | %-26s | %-26s | %-26s | %-26s\n", f.name.c_str(), describe(before, trials).c_str(),
                describe(first, trials).c_str(), describe(second, trials).c_str(), describe(all3, trials).c_str());
  }

  if (songSeconds > 0 && songTrials > 0) {
    const auto length = static_cast<Index>(songSeconds * bench::kBenchSampleRate);
    const std::vector<float> music = bench::musicLikeSource(length);
    const std::vector<double> samples(music.begin(), music.end());
    Fixture song;
    song.name = "music-like source";
    song.clusters = 10;
    song.distances = distancesOf(bandsOf(samples));
    song.group.assign(static_cast<std::size_t>(song.distances.frameCount()), -1);
    const GraphComponents parts = connectedComponents(normalisedLaplacian(song.distances).lower);
    Index singletons = 0;
    for (Index s : parts.sizes) singletons += s == 1;
    int warned = 0;
    std::vector<double> seconds;
    for (int t = 0; t < songTrials; ++t) {
      const auto begin = std::chrono::steady_clock::now();
      const std::vector<Trial> one = productionTrials(song.distances, song.clusters, 1);
      seconds.push_back(bench::secondsSince(begin));
      warned += one[0].warned;
    }
    const Score before = score(composedTrials(song, songTrials, Variant::AsBuilt), song);
    std::printf("\nMusic-like source, %.0f s (T = %ld, %ld components, %ld of one frame), 10 clusters:\n"
                "  trials that printed \"Warning: empty cluster\": %d of %d as built, %d of %d now;"
                " median clustering time now %.2f s\n",
                songSeconds, static_cast<long>(song.distances.frameCount()), static_cast<long>(parts.count()),
                static_cast<long>(singletons), before.warned, songTrials, warned, songTrials,
                bench::median(seconds));
  }
  return 0;
}
