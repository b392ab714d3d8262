// tblPortSamples.Sample_Values: the answered attempts' times of one sampled check, in ms,
// ascending, separated by blanks ("3 4 4 7"). Written by the monitor, read by the front end.
//
// Thread safety: pure functions.
#ifndef SHARED_SAMPLE_VALUES_H_
#define SHARED_SAMPLE_VALUES_H_

#include <cstdint>
#include <string>
#include <vector>

namespace shared {

std::string FormatSampleValues(const std::vector<int32_t>& sorted);
// Skips what is no whole number of 0 or more, so a damaged row gives what it can.
std::vector<int32_t> ParseSampleValues(const std::string& text);

}  // namespace shared

#endif  // SHARED_SAMPLE_VALUES_H_
