#pragma once

// Global colour matching of one picture to another: the statistics, the transform and the ways it is
// applied (to an image in memory, or as a 3D table that ffmpeg's lut3d filter reads).
//
// The statistics are the mean and the spread (standard deviation) of each CIELAB channel (L*, a*, b*;
// sRGB with the D65 white). The transform moves each channel's mean to the target's and scales its
// spread around the mean to the target's:
//
//     out_c = target_mean_c + scale_c * (in_c - source_mean_c)
//
// It is the same for every pixel, so it can shift a cast, brightness or saturation but never changes
// what the picture shows. The match is deliberately gentle: the mean shift is at most
// MAX_MEAN_SHIFT (a CIELAB distance) and each scale stays within [1 / MAX_SPREAD_SCALE,
// MAX_SPREAD_SCALE]; a match that would move no colour noticeably is exactly none (is_identity), so a
// picture that already matches is left as it is: the mean moves by less than NEGLIGIBLE_CHANGE and a
// colour one spread away from the mean moves by less than NEGLIGIBLE_CHANGE more in every channel
// (a CIELAB distance of 1 is about the smallest difference the eye sees).
//
//     const ColourStats reference = colour_stats(read_first_frame(reference_path));
//     const ColourTransform t = match_colour(colour_stats(frame), reference);
//     if (!t.is_identity())
//         write_image(apply_colour_transform(frame, t), corrected_path);

#include <QByteArray>
#include <QImage>

#include <array>

namespace quorrin {

using Lab = std::array<double, 3>; // L* (0..100), a*, b*

inline constexpr double MAX_MEAN_SHIFT = 12.0;
inline constexpr double MAX_SPREAD_SCALE = 1.25;
inline constexpr double NEGLIGIBLE_CHANGE = 1.0;

Lab srgb_to_lab(int r, int g, int b);
// Rounded and clamped to 0..255 per channel.
std::array<int, 3> lab_to_srgb(const Lab &lab);

// CIE76 colour difference: the Euclidean distance of two CIELAB colours.
double delta_e(const Lab &a, const Lab &b);

struct ColourStats {
    Lab mean{};
    Lab spread{}; // standard deviation per channel
};

// The statistics of an image (alpha ignored), from at most about 65536 pixels on a regular grid, so
// large frames cost no more than small ones. A null image gives zeros.
ColourStats colour_stats(const QImage &image);

struct ColourTransform {
    Lab source_mean{};
    Lab target_mean{};
    Lab scale{1.0, 1.0, 1.0};

    bool is_identity() const;
    Lab mean_shift() const; // target_mean - source_mean
    Lab apply(const Lab &in) const;
};

// The transform that makes pictures like `source` look like `target`, within the limits above.
ColourTransform match_colour(const ColourStats &source, const ColourStats &target);

// A new 8-bit RGB image (Format_RGB32) with the transform applied to every pixel.
QImage apply_colour_transform(const QImage &image, const ColourTransform &transform);

// The transform as an Adobe/Resolve ".cube" 3D table of size^3 entries (red fastest), as ffmpeg's lut3d
// filter reads it.
QByteArray cube_lut_text(const ColourTransform &transform, int size = 33);

// Whether frame `b` repeats frame `a` in content: the mean absolute difference, in 8-bit levels, of the
// two frames' luma after b's luma has been matched to a's mean and spread, so that a global change of
// colour or brightness alone does not count as a difference. Frames of different sizes are compared at
// a's size. A null frame gives a large difference.
double content_difference(const QImage &a, const QImage &b);

} // namespace quorrin
