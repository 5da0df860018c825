// The framed binary form of a fitted model: a 17-byte header ("ZOLVI", u32 format version,
// u64 payload length) and the record in a positional little-endian encoding. f64 values keep
// their bits, so NaN and the infinities survive the round trip.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/error.hpp"
#include "design/fitted_gam.hpp"

namespace zolvi {

inline constexpr std::array<std::uint8_t, 5> kFrameMagic = {'Z', 'O', 'L', 'V', 'I'};
inline constexpr std::uint32_t kFormatVersion = 2;
inline constexpr std::size_t kHeaderLen = 17;

// The whole frame, sized exactly before it is written. Encoding into memory cannot fail.
std::vector<std::uint8_t> serialize_fitted_gam(const FittedGam& gam);

// Reads a frame of any length; bytes after the declared payload are ignored. Every failure is
// an InvalidParameter error whose message begins "FittedGam::deserialize: ", including a record
// that decodes cleanly but whose fields do not fit together.
Result<FittedGam> deserialize_fitted_gam(std::span<const std::uint8_t> bytes);

// The frame's record exactly as encoded, without the consistency checks of
// `deserialize_fitted_gam`. For tests of the encoding only: a record from here may index out of
// bounds when used.
Result<FittedGam> decode_fitted_gam_frame_unchecked(std::span<const std::uint8_t> bytes);

}  // namespace zolvi
