#pragma once
// Dialog template 102: the panel's caption, size, font and its 42 controls in creation order,
// which is also the tab order. Positions and sizes are in dialog units.

#include <array>
#include <span>
#include <string_view>

namespace vmx {

// Item ids of the controls the panel talks to.
namespace item {
inline constexpr int kNone = -1;  // labels
inline constexpr int kBridgeStatus = 1000;
inline constexpr int kRawStatus = 1001;
inline constexpr int kSCurve = 1002;
inline constexpr int kFl = 1003;
inline constexpr int kFh = 1004;
inline constexpr int kAcc = 1005;
inline constexpr int kDec = 1006;
inline constexpr int kAmount = 1007;
inline constexpr int kStartMode = 1009;
inline constexpr int kStopMode = 1010;
inline constexpr int kCounter = 1011;
inline constexpr int kCondition = 1012;
inline constexpr int kSpeed = 1013;
inline constexpr int kSetSpd = 1014;
inline constexpr int kInc = 1015;
inline constexpr int kJog = 1016;
inline constexpr int kDirection = 1017;
inline constexpr int kStop = 1018;
inline constexpr int kResult = 1020;
inline constexpr int kPel = 1021;
inline constexpr int kMel = 1022;
inline constexpr int kOrg = 1023;
inline constexpr int kStp = 1024;
inline constexpr int kP0 = 1025;
inline constexpr int kP1 = 1026;
inline constexpr int kP2 = 1027;
inline constexpr int kP3 = 1028;
inline constexpr int kSequence = 1029;
// Every id lies in [kFirst, kLast], so a control can be found by its id at once.
inline constexpr int kFirst = kBridgeStatus;
inline constexpr int kLast = kSequence;
}  // namespace item

enum class ControlKind {
    ValueField,  // static text, right-aligned, sunken edge
    Label,       // static text, left-aligned
    CheckBox,    // automatic two-state check box
    EditBox,     // single-line edit, right-aligned, scrolls horizontally
    ComboBox,    // editable drop-down; the height includes the opened list
    PushButton,  // plain push button, never the default
};

struct ControlTemplate {
    int id;
    ControlKind kind;
    std::string_view text;
    int x;
    int y;
    int width;
    int height;
};

struct DialogTemplate {
    std::string_view caption;
    int width;
    int height;
    std::string_view fontFamily;
    int fontPoints;
};

inline constexpr DialogTemplate kPanelTemplate{"VMX7804", 302, 203, "MS Sans Serif", 8};

std::span<const ControlTemplate> PanelControls();

// The items of an editable combo box, in the order they are added (index = position).
std::array<std::string_view, 2> ComboItems(int id);

}  // namespace vmx
