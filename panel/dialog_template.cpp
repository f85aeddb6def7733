/*
 * Holds the panel's layout as constant data and hands it out read-only. The table gives each
 * control's id, kind, text and rectangle, and a compile-time check ties its ids to the range the
 * dialog indexes by. The entries of the combo boxes are kept apart from the table and are asked
 * for by the same ids.
 */
#include "panel/dialog_template.h"

namespace vmx {
namespace {

using K = ControlKind;

// Row order matters: the dialog keeps its controls in creation order, which is also the tab order,
// so moving a row moves its tab stop. The size must follow the rows: an extra row fails to
// compile, but a missing one leaves a zeroed entry at the end.
constexpr std::array<ControlTemplate, 42> kControls{{
    {item::kBridgeStatus, K::ValueField, "Static", 205, 3, 91, 12},
    {item::kRawStatus, K::ValueField, "Static", 47, 52, 63, 12},
    {item::kNone, K::Label, "FL", 10, 89, 14, 10},
    {item::kNone, K::Label, "FH", 10, 101, 14, 10},
    {item::kNone, K::Label, "Acc", 10, 113, 14, 10},
    {item::kNone, K::Label, "Dec", 10, 125, 14, 10},
    {item::kNone, K::Label, "Amount", 109, 91, 26, 10},
    {item::kSCurve, K::CheckBox, "S", 11, 139, 23, 12},
    {item::kNone, K::Label, "StartMode", 3, 159, 34, 10},
    {item::kNone, K::Label, "StopMode", 210, 89, 34, 10},
    {item::kNone, K::Label, "Counter", 5, 22, 34, 10},
    {item::kNone, K::Label, "Condition", 6, 6, 34, 10},
    {item::kNone, K::Label, "Speed", 6, 38, 34, 10},
    {item::kFl, K::EditBox, "", 48, 87, 32, 11},
    {item::kFh, K::EditBox, "", 48, 100, 32, 11},
    {item::kAcc, K::EditBox, "", 48, 111, 32, 11},
    {item::kDec, K::EditBox, "", 48, 124, 32, 11},
    {item::kAmount, K::EditBox, "", 147, 89, 38, 11},
    {item::kStartMode, K::ComboBox, "", 42, 156, 42, 53},
    {item::kStopMode, K::ComboBox, "", 248, 87, 42, 60},
    {item::kCounter, K::ValueField, "Static", 47, 21, 62, 11},
    // 66 wide where the template has 62: "Fail to read bitdata!" needs 64 dialog units in the
    // sans font the panel finds (frame included), 2 more for another font's rounding.
    {item::kCondition, K::ValueField, "Static", 47, 5, 66, 11},
    {item::kSpeed, K::ValueField, "Static", 47, 38, 62, 11},
    {item::kSetSpd, K::PushButton, "SetSpd", 35, 175, 47, 22},
    {item::kInc, K::PushButton, "Inc", 138, 105, 47, 22},
    {item::kJog, K::PushButton, "Jog", 138, 175, 47, 22},
    {item::kNone, K::Label, "Direction", 109, 158, 34, 10},
    {item::kDirection, K::ComboBox, "", 143, 156, 42, 56},
    {item::kStop, K::PushButton, "Stop", 243, 105, 47, 22},
    {item::kNone, K::Label, "Result", 151, 20, 21, 10},
    {item::kResult, K::ValueField, "Static", 205, 18, 92, 12},
    {item::kNone, K::Label, "Port status", 152, 4, 46, 10},
    {item::kPel, K::CheckBox, "PEL", 154, 39, 30, 12},
    {item::kMel, K::CheckBox, "MEL", 154, 55, 30, 12},
    {item::kOrg, K::CheckBox, "ORG", 196, 39, 30, 12},
    {item::kStp, K::CheckBox, "STP", 195, 55, 30, 12},
    {item::kP0, K::CheckBox, "P0", 233, 39, 30, 12},
    {item::kP1, K::CheckBox, "P1", 233, 55, 30, 12},
    {item::kP2, K::CheckBox, "P2", 267, 39, 30, 12},
    {item::kP3, K::CheckBox, "P3", 268, 55, 30, 12},
    {item::kNone, K::Label, "RSTS", 6, 53, 34, 10},
    {item::kSequence, K::PushButton, "Sequnce", 241, 172, 50, 24},
}};

// Rows with kNone pass, since they are never looked up by id. The test covers the range only, so
// keeping ids unique is up to the table.
constexpr bool IdsInRange() {
    for (const ControlTemplate& c : kControls) {
        if (c.id != item::kNone && (c.id < item::kFirst || c.id > item::kLast)) return false;
    }
    return true;
}
// An id of kFirst lands in slot 0 and kLast in the last slot; anything outside would index past
// the dialog's array, so it stops the build.
static_assert(IdsInRange(), "the panel looks its controls up by id - item::kFirst");

}  // namespace

// The span views static storage, so it stays valid for the whole run.
std::span<const ControlTemplate> PanelControls() {
    return kControls;
}

// An id without entries yields two empty strings, not an empty array, so the caller has to test
// the text and not the size.
std::array<std::string_view, 2> ComboItems(int id) {
    switch (id) {
        case item::kStartMode:
            return {"FL", "UD"};
        case item::kStopMode:
            return {"Stop", "SDStop"};
        case item::kDirection:
            return {"Plus", "Minus"};
        default:
            return {};
    }
}

}  // namespace vmx
