// The bound of a diagnostics answer: a tree whose text would be larger is cut at whole items,
// and says what was left out.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

struct cJSON;

constexpr size_t kDiagBound = 64 * 1024;

// One list the cut may shorten, oldest items first: the array `member` of the object `part`.
struct CutList {
  std::string part, member;
};

// The text of `root` (printed unformatted) at most `bound` bytes long: when it would be longer,
// the oldest items of `lists` go first, in that order, then whole members named in `parts`, in
// that order, and root gains "left_out": {"<part>.<member>": items left out, ...,
// "parts": [...]}. `cut` says whether anything went. "" when even that cannot fit.
std::string diag_fit(cJSON* root, size_t bound, const std::vector<CutList>& lists,
                     const std::vector<std::string>& parts, bool& cut);
