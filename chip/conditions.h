#pragma once
// The chip's operating conditions (STATUS bits 24..27), one list for every front end: the code,
// the text the panel's monitor shows, the one word scripts use, and the band the plot draws.
// 13 to 15 share one entry, "In Start Control".

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace vmx {

// How the plot bands a condition: the phases of a simple move, and all else.
enum class ConditionBand : unsigned char {
    Stopped,
    FlConstant,
    Accelerating,
    AtFh,
    Decelerating,
    Other
};

struct ConditionInfo {
    int first;  // the codes the entry covers, first..last
    int last;
    std::string_view text;  // as the panel's monitor shows it
    std::string_view word;  // for scripts
    ConditionBand band;
};

// X(first, last, panel text, script word, band)
#define VMX_CONDITIONS(X)                                   \
    X(0, 0, "Cessation", "cessation", Stopped)              \
    X(1, 1, "Waiting DR", "waiting-dr", Other)              \
    X(2, 2, "Waiting CSTA", "waiting-csta", Other)          \
    X(3, 3, "Waiting PA/PB", "waiting-pa-pb", Other)        \
    X(4, 4, "Dir.Change Timer", "dir-change-timer", Other)  \
    X(5, 5, "ERC Timer", "erc-timer", Other)                \
    X(6, 6, "CurrentUP Timer", "currentup-timer", Other)    \
    X(7, 7, "FL Const", "fl-const", FlConstant)             \
    X(8, 8, "Accelerating", "accelerating", Accelerating)   \
    X(9, 9, "FH1 Const", "fh1-const", AtFh)                 \
    X(10, 10, "FH2 Const", "fh2-const", AtFh)               \
    X(11, 11, "Decelerating", "decelerating", Decelerating) \
    X(12, 12, "Waiting INP", "waiting-inp", Other)          \
    X(13, 15, "In Start Control", "in-start-control", Other)

#define VMX_CONDITION_ENTRY(first, last, text, word, band) \
    ConditionInfo{first, last, text, word, ConditionBand::band},
inline constexpr std::array kConditionList{VMX_CONDITIONS(VMX_CONDITION_ENTRY)};
#undef VMX_CONDITION_ENTRY

// Cessation: the chip has come to rest; every other condition is part of a move.
inline constexpr unsigned char kConditionStopped = 0;

// The entry that covers `code`; codes outside 0..15 (which four bits cannot hold) take the
// last entry, as the panel shows them.
constexpr const ConditionInfo& ConditionOf(int code) {
    for (const ConditionInfo& entry : kConditionList) {
        if (code >= entry.first && code <= entry.last) return entry;
    }
    return kConditionList.back();
}

// The entries cover 0..15 once each, in order.
constexpr bool ConditionsCoverEveryCode() {
    int next = 0;
    for (const ConditionInfo& entry : kConditionList) {
        if (entry.first != next || entry.last < entry.first) return false;
        next = entry.last + 1;
    }
    return next == 16;
}
static_assert(ConditionsCoverEveryCode());
static_assert(ConditionOf(kConditionStopped).band == ConditionBand::Stopped);

}  // namespace vmx
