/*
 * Picks the known name that a mistyped one most likely stands for. nearest_name scores each
 * candidate with edit_distance, which ignores ASCII case, and turns to a prefix match only when no
 * candidate is close enough.
 */
#include <zelkora/nearest_name.hpp>

#include <algorithm>
#include <vector>

namespace zelkora {
namespace {

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t replace = d[i - 1][j - 1] + (fold(a[i - 1]) == fold(b[j - 1]) ? 0 : 1);
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, replace});
            // Two neighbours swapped cost one edit: "ab" against "ba" gives 1, where replacements
            // alone would give 2.
            if (i > 1 && j > 1 && fold(a[i - 1]) == fold(b[j - 2]) && fold(a[i - 2]) == fold(b[j - 1]))
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

std::optional<std::string> nearest_name(std::string_view typed, std::span<const std::string_view> known) {
    std::optional<std::string> nearest, prefixed;
    std::size_t best = 0, prefix_count = 0;
    for (const std::string_view name : known) {
        // A third of the name's length, held between 1 and 3: four letters allow one edit, seven
        // allow two.
        const std::size_t limit = std::clamp<std::size_t>(name.size() / 3, 1, 3);
        // The strict comparison keeps the earlier of two equally close names.
        if (const std::size_t d = edit_distance(typed, name); d <= limit && (!nearest || d < best)) {
            nearest = std::string(name);
            best = d;
        }
        if (typed.size() >= 3 && name.starts_with(typed)) {
            prefixed = std::string(name);
            ++prefix_count;
        }
    }
    if (nearest) return nearest;
    // A prefix that fits several names suggests none of them.
    if (prefix_count == 1) return prefixed;
    return std::nullopt;
}

}  // namespace zelkora
