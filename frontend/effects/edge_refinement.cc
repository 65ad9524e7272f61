/*
 * Sharpens a mask along the edges of its frame with a guided filter run on a reduced grid. Frame
 * grey and mask are averaged into s by s blocks, a linear model from grey to mask is fitted in
 * windows of blocks, and its two coefficients are interpolated back to full size and applied to
 * each pixel's own grey. A fast form does this in row bands with reused per-thread buffers, while
 * a plain form does it in doubles, pixel by pixel. Both share the argument checks, the grid
 * geometry and the fitting step, which takes the window-mean routine as a parameter.
 */
#include "frontend/effects/edge_refinement.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "frontend/effects/effect_checks.h"
#include "frontend/effects/effect_rows.h"
#include "platform/status_macros.h"

namespace velmora::effects {
namespace {

constexpr char kStage[] = "EdgeRefinement";

// Run first by both forms, so they refuse the same input before touching any pixel. The later
// steps rely on it: equal sizes let one x, y index the frame, mask and output, and epsilon of at
// least 1e-9 keeps the fit's divisor above zero.
absl::Status CheckArguments(const kit::ConstBgraView& frame,
                            const ConstPlane& mask,
                            const RefineOptions& options, const Plane& out) {
  VELMORA_RETURN_IF_ERROR(CheckFrame("EdgeRefinement frame", frame));
  VELMORA_RETURN_IF_ERROR(CheckPlane("EdgeRefinement mask", mask));
  VELMORA_RETURN_IF_ERROR(CheckPlane("EdgeRefinement output", AsConst(out)));
  VELMORA_RETURN_IF_ERROR(
      CheckSameSize(kStage, frame.width, frame.height, mask, AsConst(out)));
  VELMORA_RETURN_IF_ERROR(
      CheckRange(kStage, "radius", options.radius, 1, kMaxRefineRadius));
  VELMORA_RETURN_IF_ERROR(
      CheckRange(kStage, "strength", options.strength, 0.0, 1.0));
  VELMORA_RETURN_IF_ERROR(
      CheckRange(kStage, "epsilon", options.epsilon, 1e-9, 1.0));
  // Zero is allowed here and means that RefineSubsample picks the factor from the frame size.
  return CheckRange(kStage, "subsample", options.subsample, 0,
                    kMaxRefineSubsample);
}

// The weights sum to 256, so the shift by 8 divides them out and 128 rounds to nearest. White
// gives (65280 + 128) >> 8 = 255, and pure red gives (19635 + 128) >> 8 = 77.
double GreyOf(const std::uint8_t* pixel) {
  return static_cast<double>(
      (77u * pixel[2] + 150u * pixel[1] + 29u * pixel[0] + 128u) >> 8);
}

// Where full-resolution coordinate x falls on a grid of `n` points with
// factor s: the two points and the weight of the second.
struct Tap {
  int first;
  int second;
  double weight;
};

// Pixel and block centres are lined up, hence the two halves. With s = 4 and n = 5, x = 5 gives u
// = 5.5 / 4 - 0.5 = 0.875, so points 0 and 1 with weight 0.875. The clamp holds the outermost
// pixels to the edge point: x = 0 gives -0.375, which becomes 0, and x = 19 gives point 4 twice
// with weight 0.
Tap TapOf(int x, int s, int n) {
  double u = (x + 0.5) / s - 0.5;
  u = std::clamp(u, 0.0, static_cast<double>(n - 1));
  const int first = static_cast<int>(std::floor(u));
  return {first, std::min(first + 1, n - 1), u - first};
}

// A grid of doubles.
struct Grid {
  Grid() = default;
  Grid(int width, int height)
      : width(width), height(height), values(width * height) {}
  // Old values are not cleared and capacity is kept, so a reused grid holds leftovers until it is
  // written. Code that works on a resized grid must fill a cell before reading it.
  void Resize(int w, int h) {
    width = w;
    height = h;
    values.resize(static_cast<std::size_t>(w) * h);
  }
  double& at(int x, int y) { return values[y * width + x]; }
  double at(int x, int y) const { return values[y * width + x]; }
  int width = 0;
  int height = 0;
  std::vector<double> values;
};

// The grids one refinement works on; the fast form keeps one per thread,
// since fresh allocations of this size cost more in page faults than the
// arithmetic.
struct Workspace {
  // Must be at least the largest kCount given to BoxMeans, which uses one across grid for each
  // input grid.
  static constexpr int kMostAtOnce = 4;
  Grid is, ps, ii, ip, mean_i, mean_p, mean_ii, mean_ip, a, b, big_a, big_b;
  Grid across[kMostAtOnce];
  std::vector<double> prefix, inverse, sums;
  // Only the grids are sized here; BoxMeans sizes prefix, inverse and sums itself.
  void Resize(int w, int h) {
    for (Grid* g : {&is, &ps, &ii, &ip, &mean_i, &mean_p, &mean_ii, &mean_ip,
                    &a, &b, &big_a, &big_b}) {
      g->Resize(w, h);
    }
    for (Grid& g : across) g.Resize(w, h);
  }
};

// Window means of kCount grids of one size (the fast form's grid filter).
// Across each row, the prefix sums of all the grids advance together, so
// their dependent adds overlap instead of waiting on one another; down the
// columns, running sums of whole rows. Each grid's sums are added in the
// same order as one grid alone would be.
template <int kCount>
void BoxMeans(const Grid* const* in, Grid* const* out, int r, Workspace* g) {
  // The size is taken from the first grid, so the others, including g->across, must already have
  // it. The cost per cell does not grow with r, since a window sum comes from one subtraction
  // across and from one row added and one removed down.
  const int w = in[0]->width;
  const int h = in[0]->height;
  std::vector<double>& prefix = g->prefix;
  std::vector<double>& inverse = g->inverse;
  // One entry more than the row is wide: entry 0 is zero and entry x + 1 is the sum up to x, so
  // cells lo..hi sum to p[hi + 1] - p[lo] even when lo is 0.
  const std::size_t span = static_cast<std::size_t>(w) + 1;
  prefix.resize(span * kCount);
  inverse.resize(std::max(w, h));
  for (int x = 0; x < w; ++x) {
    // Windows are cut at the border and divided by the cells they really hold. With w = 10 and r =
    // 2, x = 0 covers 3 cells and x = 5 covers 5.
    inverse[x] = 1.0 / (std::min(w - 1, x + r) - std::max(0, x - r) + 1);
  }
  // Windows [x - r, x + r] that lie wholly inside the row: [inner_begin,
  // inner_end); the others are clipped.
  const int inner_begin = std::min(r, w);
  // With w = 10 and r = 2 the unclipped range is 2 to 8. The max keeps the range from running
  // backwards when the window is wider than the row: w = 3 and r = 5 give 3 and 3, so the whole
  // row takes the clipped path.
  const int inner_end = std::max(inner_begin, w - r);
  for (int y = 0; y < h; ++y) {
    const double* rows[kCount];
    double* sums[kCount];
    for (int k = 0; k < kCount; ++k) {
      rows[k] = &in[k]->values[static_cast<std::size_t>(y) * w];
      sums[k] = prefix.data() + k * span;
      sums[k][0] = 0;
    }
    // The running totals live in registers, so each add waits only on the
    // add before it, not on a store and a load.
    double running[kCount] = {};
    for (int x = 0; x < w; ++x) {
      for (int k = 0; k < kCount; ++k) {
        running[k] += rows[k][x];
        sums[k][x + 1] = running[k];
      }
    }
    for (int k = 0; k < kCount; ++k) {
      const double* p = sums[k];
      double* dst = &g->across[k].values[static_cast<std::size_t>(y) * w];
      auto clipped = [&](int x) {
        const int lo = std::max(0, x - r);
        const int hi = std::min(w - 1, x + r);
        dst[x] = (p[hi + 1] - p[lo]) * inverse[x];
      };
      for (int x = 0; x < inner_begin; ++x) clipped(x);
      for (int x = inner_begin; x < inner_end; ++x) {
        dst[x] = (p[x + r + 1] - p[x - r]) * inverse[x];
      }
      for (int x = inner_end; x < w; ++x) clipped(x);
    }
  }
  // The table is refilled with row counts for the vertical pass, so this must come after the
  // horizontal pass has finished with the column counts.
  for (int y = 0; y < h; ++y) {
    inverse[y] = 1.0 / (std::min(h - 1, y + r) - std::max(0, y - r) + 1);
  }
  g->sums.resize(w);
  double* __restrict sums = g->sums.data();
  for (int k = 0; k < kCount; ++k) {
    const double* __restrict across = g->across[k].values.data();
    std::fill(sums, sums + w, 0.0);
    // Loads the window of row 0, which is rows 0 to r, or the whole grid if it is shorter.
    for (int y = 0; y <= std::min(r, h - 1); ++y) {
      const double* __restrict row = across + static_cast<std::size_t>(y) * w;
      for (int x = 0; x < w; ++x) sums[x] += row[x];
    }
    for (int y = 0; y < h; ++y) {
      const double scale = inverse[y];
      double* __restrict dst = &out[k]->values[static_cast<std::size_t>(y) * w];
      for (int x = 0; x < w; ++x) dst[x] = sums[x] * scale;
      // Row y is already written, so the sums now move on to row y + 1. With r = 2 and y = 2 they
      // hold rows 0 to 4; adding row 5 and taking off row 0 leaves 1 to 5. At the top nothing is
      // removed and at the bottom nothing is added, which matches the clipped counts in inverse.
      if (y + r + 1 < h) {
        const double* __restrict row =
            across + static_cast<std::size_t>(y + r + 1) * w;
        for (int x = 0; x < w; ++x) sums[x] += row[x];
      }
      if (y - r >= 0) {
        const double* __restrict row =
            across + static_cast<std::size_t>(y - r) * w;
        for (int x = 0; x < w; ++x) sums[x] -= row[x];
      }
    }
  }
}

// Turns the run-time count into a template argument. Any count but 4 is handled as 2, so a new
// caller with another count needs its own branch.
void BoxMeansFast(const Grid* const* in, Grid* const* out, int count, int r,
                  Workspace* g) {
  if (count == 4) {
    BoxMeans<4>(in, out, r, g);
  } else {
    BoxMeans<2>(in, out, r, g);
  }
}

// The plain window means, for the reference.
void BoxMeansPlain(const Grid* const* ins, Grid* const* outs, int count, int r,
                   Workspace* /*g*/) {
  for (int k = 0; k < count; ++k) {
    const Grid& in = *ins[k];
    Grid& out = *outs[k];
    for (int y = 0; y < in.height; ++y) {
      for (int x = 0; x < in.width; ++x) {
        double sum = 0;
        int count_in = 0;
        // Sums the clipped window directly, so the cost grows with the square of r. The window
        // contains the cell itself, so count_in is at least 1.
        for (int v = std::max(0, y - r); v <= std::min(in.height - 1, y + r);
             ++v) {
          for (int u = std::max(0, x - r); u <= std::min(in.width - 1, x + r);
               ++u) {
            sum += in.at(u, v);
            ++count_in;
          }
        }
        out.at(x, y) = sum / count_in;
      }
    }
  }
}

// Window means of 4 or 2 grids at once.
using MeansFunction = void (*)(const Grid* const*, Grid* const*, int, int,
                               Workspace*);

// The coefficients' window means (big_a, big_b) from the grid means of I
// and p (is, ps).
void Coefficients(int r, double eps, MeansFunction means, Workspace* g) {
  for (std::size_t i = 0; i < g->is.values.size(); ++i) {
    g->ii.values[i] = g->is.values[i] * g->is.values[i];
    g->ip.values[i] = g->is.values[i] * g->ps.values[i];
  }
  const Grid* const firsts[] = {&g->is, &g->ps, &g->ii, &g->ip};
  Grid* const first_means[] = {&g->mean_i, &g->mean_p, &g->mean_ii,
                               &g->mean_ip};
  means(firsts, first_means, 4, r, g);
  for (std::size_t i = 0; i < g->a.values.size(); ++i) {
    const double mi = g->mean_i.values[i];
    // Rounding can push the difference slightly below zero on a flat area; the clamp keeps the
    // divisor at eps or more.
    const double variance = std::max(0.0, g->mean_ii.values[i] - mi * mi);
    const double covariance = g->mean_ip.values[i] - mi * g->mean_p.values[i];
    // eps decides how much contrast counts as an edge. If mask and grey agree with variance 0.04
    // and eps is 0.01, a = 0.04 / 0.05 = 0.8. On flat grey a goes to 0 and b to the mean of the
    // mask, so the result is a plain local average.
    g->a.values[i] = covariance / (variance + eps);
    g->b.values[i] = g->mean_p.values[i] - g->a.values[i] * mi;
  }
  // A cell belongs to many windows, each with its own fit, so the coefficients are averaged over
  // those windows before use.
  const Grid* const seconds[] = {&g->a, &g->b};
  Grid* const second_means[] = {&g->big_a, &g->big_b};
  means(seconds, second_means, 2, r, g);
}

// Rounds up so that a partial block at the right or bottom edge gets its own cell: 1281 pixels
// with s = 4 make 321 cells, the last one pixel wide.
int GridSide(int side, int s) { return (side + s - 1) / s; }

}  // namespace

// An explicit factor wins. Otherwise it follows the shorter side: 1280x720 gives 720 / 180 = 4,
// while a side of 64 rounds to 0 and is raised to 1, which means no reduction.
int RefineSubsample(const RefineOptions& options, int width, int height) {
  if (options.subsample > 0) return options.subsample;
  return std::clamp(
      static_cast<int>(std::lround(std::min(width, height) / 180.0)), 1,
      kMaxRefineSubsample);
}

absl::Status RefineMask(const kit::ConstBgraView& frame, const ConstPlane& mask,
                        const RefineOptions& options, const Plane& out,
                        kit::KernelPath path, const RowBands* bands) {
  VELMORA_RETURN_IF_ERROR(CheckArguments(frame, mask, options, out));
  const rows::RowKernels& kernels = rows::RowsFor(path);
  const int width = frame.width;
  const int height = frame.height;
  const int s = RefineSubsample(options, width, height);
  // The radius is given in frame pixels and converted to blocks: 8 with s = 4 becomes 2. A radius
  // of 1 would round to 0 there, leaving a window of a single cell, so at least 1 is kept.
  const int r = std::max(
      1,
      static_cast<int>(std::lround(static_cast<double>(options.radius) / s)));
  const int gw = GridSide(width, s);
  const int gh = GridSide(height, s);

  // Kept per calling thread between calls: fresh allocations of this size
  // cost more in page faults than the arithmetic. The bands below reach
  // them through these references, never through the thread-local names.
  static thread_local Workspace own_workspace;
  static thread_local std::vector<float> own_wide_a, own_wide_b, own_weight;
  static thread_local std::vector<int> own_first, own_second;
  // The frame's grey levels, written by the first pass over the frame and
  // read by the last, which so reads a quarter of the bytes.
  static thread_local std::vector<std::uint8_t> own_grey;
  std::vector<std::uint8_t>& grey = own_grey;
  grey.resize(static_cast<std::size_t>(width) * height);
  Workspace& workspace = own_workspace;
  workspace.Resize(gw, gh);
  Grid& is = workspace.is;
  Grid& ps = workspace.ps;

  // Block means: column sums over each band of s rows, then block sums.
  RunRows(bands, width * s, gh, [&](int begin, int end) {
    // Scratch of the thread that runs the band.
    static thread_local std::vector<std::uint32_t> grey_sum, mask_sum;
    // Sized inside the band because these vectors belong to whichever thread runs it, and that
    // thread may last have worked on another width.
    grey_sum.resize(width);
    mask_sum.resize(width);
    for (int gy = begin; gy < end; ++gy) {
      // The sums cover one row of blocks, so they start from zero for each gy.
      std::fill(grey_sum.begin(), grey_sum.end(), 0);
      std::fill(mask_sum.begin(), mask_sum.end(), 0);
      // The last row of blocks may be shorter than s; rows_in below carries its true height into
      // the divisor.
      const int y_end = std::min(height, (gy + 1) * s);
      for (int y = gy * s; y < y_end; ++y) {
        kernels.accumulate(frame.row(y), mask.row(y),
                           grey.data() + static_cast<std::size_t>(y) * width,
                           grey_sum.data(), mask_sum.data(), width);
      }
      const int rows_in = y_end - gy * s;
      for (int gx = 0; gx < gw; ++gx) {
        const int x_end = std::min(width, (gx + 1) * s);
        std::uint64_t g = 0, m = 0;
        for (int x = gx * s; x < x_end; ++x) {
          g += grey_sum[x];
          m += mask_sum[x];
        }
        // Divides by the block's real pixel count and scales 0..255 to 0..1 together. A full 4 by
        // 4 white block sums to 4080, and 255 * 16 = 4080 gives 1.0.
        const double count = 255.0 * rows_in * (x_end - gx * s);
        is.at(gx, gy) = g / count;
        ps.at(gx, gy) = m / count;
      }
    }
  });
  // Needs the complete is and ps grids, since windows reach across band borders; the block pass
  // must have ended for all bands.
  Coefficients(r, options.epsilon, BoxMeansFast, &workspace);
  const Grid& big_a = workspace.big_a;
  const Grid& big_b = workspace.big_b;

  // The coefficient rows drawn across to full width, then down row by row.
  std::vector<int>& first = own_first;
  std::vector<int>& second = own_second;
  std::vector<float>& weight = own_weight;
  first.resize(width);
  second.resize(width);
  weight.resize(width);
  // The horizontal taps depend only on x, so they are worked out once and shared by the rows of
  // both coefficient grids.
  for (int x = 0; x < width; ++x) {
    const Tap t = TapOf(x, s, gw);
    first[x] = t.first;
    second[x] = t.second;
    weight[x] = static_cast<float>(t.weight);
  }
  std::vector<float>& wide_a = own_wide_a;
  std::vector<float>& wide_b = own_wide_b;
  // Stretching the grid rows sideways first leaves only a blend of two rows per output line. At
  // 1280x720 with s = 4 that is 180 rows of 1280 floats for each coefficient.
  wide_a.resize(static_cast<std::size_t>(gh) * width);
  wide_b.resize(static_cast<std::size_t>(gh) * width);
  RunRows(bands, width, gh, [&](int begin, int end) {
    static thread_local std::vector<float> grid_a, grid_b;
    grid_a.resize(gw);
    grid_b.resize(gw);
    for (int gy = begin; gy < end; ++gy) {
      float* a_row = wide_a.data() + static_cast<std::size_t>(gy) * width;
      float* b_row = wide_b.data() + static_cast<std::size_t>(gy) * width;
      for (int gx = 0; gx < gw; ++gx) {
        // The fit is done in doubles and narrowed to float only here, so results may differ
        // slightly from the reference form, which stays in doubles.
        grid_a[gx] = static_cast<float>(big_a.at(gx, gy));
        grid_b[gx] = static_cast<float>(big_b.at(gx, gy));
      }
      for (int x = 0; x < width; ++x) {
        const float a0 = grid_a[first[x]], b0 = grid_b[first[x]];
        a_row[x] = a0 + weight[x] * (grid_a[second[x]] - a0);
        b_row[x] = b0 + weight[x] * (grid_b[second[x]] - b0);
      }
    }
  });
  const float strength = static_cast<float>(options.strength);
  RunRows(bands, width, height, [&](int begin, int end) {
    for (int y = begin; y < end; ++y) {
      // Picks the two stretched rows around line y. Near the top and bottom edges both can be the
      // same row or the weight 0, so no row outside the grid is read.
      const Tap t = TapOf(y, s, gh);
      const std::size_t top = static_cast<std::size_t>(t.first) * width;
      const std::size_t bottom = static_cast<std::size_t>(t.second) * width;
      kernels.apply(grey.data() + static_cast<std::size_t>(y) * width,
                    mask.row(y), wide_a.data() + top, wide_a.data() + bottom,
                    wide_b.data() + top, wide_b.data() + bottom,
                    static_cast<float>(t.weight), strength, out.row(y), width);
    }
  });
  return absl::OkStatus();
}

// Follows the same steps as RefineMask with the same s, r and grid size, but on the calling
// thread, without row kernels or kept buffers. A change to the method in one form has to be made
// in the other for their outputs to stay comparable.
absl::Status RefineMaskReference(const kit::ConstBgraView& frame,
                                 const ConstPlane& mask,
                                 const RefineOptions& options,
                                 const Plane& out) {
  VELMORA_RETURN_IF_ERROR(CheckArguments(frame, mask, options, out));
  const int width = frame.width;
  const int height = frame.height;
  const int s = RefineSubsample(options, width, height);
  const int r = std::max(
      1,
      static_cast<int>(std::lround(static_cast<double>(options.radius) / s)));
  const int gw = GridSide(width, s);
  const int gh = GridSide(height, s);
  Workspace workspace;
  workspace.Resize(gw, gh);
  Grid& is = workspace.is;
  Grid& ps = workspace.ps;
  for (int gy = 0; gy < gh; ++gy) {
    for (int gx = 0; gx < gw; ++gx) {
      double g = 0, m = 0;
      int count = 0;
      for (int y = gy * s; y < std::min(height, (gy + 1) * s); ++y) {
        for (int x = gx * s; x < std::min(width, (gx + 1) * s); ++x) {
          // Scales each pixel before summing, where the fast form sums integers and divides once
          // by 255 times the count; the means agree up to rounding.
          g += GreyOf(frame.row(y) + 4 * x) / 255.0;
          m += mask.at(x, y) / 255.0;
          ++count;
        }
      }
      is.at(gx, gy) = g / count;
      ps.at(gx, gy) = m / count;
    }
  }
  Coefficients(r, options.epsilon, BoxMeansPlain, &workspace);
  const Grid& big_a = workspace.big_a;
  const Grid& big_b = workspace.big_b;
  // The result is gathered apart from out and copied at the end, so the mask is still intact while
  // it is read even if out shares its memory.
  OwnedPlane result(width, height);
  for (int y = 0; y < height; ++y) {
    const Tap ty = TapOf(y, s, gh);
    for (int x = 0; x < width; ++x) {
      const Tap tx = TapOf(x, s, gw);
      // Blends across in the upper and lower grid rows, then between the two, the same order as
      // the fast form's two passes.
      auto bilinear = [&](const Grid& g) {
        const double top =
            g.at(tx.first, ty.first) +
            tx.weight * (g.at(tx.second, ty.first) - g.at(tx.first, ty.first));
        const double bottom = g.at(tx.first, ty.second) +
                              tx.weight * (g.at(tx.second, ty.second) -
                                           g.at(tx.first, ty.second));
        return top + ty.weight * (bottom - top);
      };
      const double guide = GreyOf(frame.row(y) + 4 * x) / 255.0;
      const double p = mask.at(x, y) / 255.0;
      const double q = bilinear(big_a) * guide + bilinear(big_b);
      // Strength 0 returns the mask and 1 the full model value q. The linear model can overshoot,
      // so the clamp comes before the conversion to a byte: p = 0.4, q = 1.2 and strength 1 give
      // 1.0 and so 255.
      const double v =
          std::clamp(p + options.strength * (q - p), 0.0, 1.0) * 255.0;
      result.view().at(x, y) = static_cast<std::uint8_t>(std::lround(v));
    }
  }
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) out.at(x, y) = result.view().at(x, y);
  }
  return absl::OkStatus();
}

}  // namespace velmora::effects
