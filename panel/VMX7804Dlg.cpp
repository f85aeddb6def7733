#include "panel/VMX7804Dlg.h"

#include <QCheckBox>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QThread>
#include <QTimer>
#include <QTimerEvent>
#include <array>
#include <limits>
#include <optional>
#include <string_view>

#include "chip/monitor_reading.h"
#include "chip/register_map.h"
#include "chip/result_names.h"
#include "chip/sequence.h"
#include "panel/app_icon.h"
#include "panel/dialog_template.h"
#include "panel/exit_stop.h"
#include "panel/input_dropper.h"
#include "panel/panel_check_box.h"
#include "panel/panel_combo_box.h"
#include "text/outside_text.h"
#include "text/text_conversions.h"

namespace vmx {
namespace {

constexpr const char* kInvalidStartMode = "Invalid StartMode!";
constexpr const char* kInvalidStopMode = "Invalid StopMode!";
constexpr const char* kInvalidDirection = "Invalid Direction!";
constexpr const char* kInvalidAmount = "Invalid Amount!";
constexpr const char* kSequenceTimeout = "Sequence timeout!";

std::optional<uint8_t> StartCommandFor(int index) {
    switch (index) {
        case 0:
            return CMD_START_FL;
        case 1:
            return CMD_START_UD;
        default:
            return std::nullopt;
    }
}

std::optional<uint8_t> StopCodeFor(int index) {
    switch (index) {
        case 0:
            return CMD_STOP;
        case 1:
            return CMD_SD_STOP;
        default:
            return std::nullopt;
    }
}

std::optional<int16_t> DirectionFor(int index) {
    if (index == 0 || index == 1) return static_cast<int16_t>(index);
    return std::nullopt;
}

QWidget* CreateControl(const ControlTemplate& control, QWidget* parent) {
    const QString text = QString::fromUtf8(control.text.data(), qsizetype(control.text.size()));
    switch (control.kind) {
        case ControlKind::ValueField: {
            auto* field = new QLabel(text, parent);
            field->setTextFormat(Qt::PlainText);
            field->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
            field->setFrameStyle(QFrame::Panel | QFrame::Sunken);
            return field;
        }
        case ControlKind::Label: {
            auto* label = new QLabel(text, parent);
            label->setTextFormat(Qt::PlainText);
            label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
            return label;
        }
        case ControlKind::CheckBox: {
            auto* box = new PanelCheckBox(text, parent);
            box->setTristate(false);
            return box;
        }
        case ControlKind::EditBox: {
            auto* edit = new QLineEdit(text, parent);
            edit->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
            return edit;
        }
        case ControlKind::ComboBox: {
            auto* combo = new PanelComboBox(parent);
            for (std::string_view entry : ComboItems(control.id)) {
                combo->addItem(QString::fromUtf8(entry.data(), qsizetype(entry.size())));
            }
            combo->selectIndex(-1);  // nothing selected until the panel initialises
            return combo;
        }
        case ControlKind::PushButton: {
            auto* button = new QPushButton(text, parent);
            button->setAutoDefault(false);
            button->setDefault(false);
            return button;
        }
    }
    return nullptr;
}

}  // namespace

PanelDialog::PanelDialog(const PanelContext& context, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      context_(context),
      appIcon(AppIcon()) {
    BuildControls();
    InitPanel();
    UpdateCaption();
    context_.session.AddObserver(this);
}

PanelDialog::~PanelDialog() {
    ShutDown();
}

void PanelDialog::BuildControls() {
    const QFont font = DialogFont(logicalDpiY());
    setFont(font);
    baseUnits_ = BaseUnitsOf(font);
    setWindowTitle(
        QString::fromUtf8(kPanelTemplate.caption.data(), qsizetype(kPanelTemplate.caption.size())));
    setFixedSize(DialogUnitsToPixelsX(kPanelTemplate.width, baseUnits_),
                 DialogUnitsToPixelsY(kPanelTemplate.height, baseUnits_));
    // The template puts the window at the screen's origin. Moving it also keeps QDialog from
    // centring it when it is shown.
    if (const QScreen* primary = QGuiApplication::primaryScreen()) {
        move(primary->geometry().topLeft());
    } else {
        move(0, 0);
    }

    // Created in template order, which makes it the tab order too.
    for (const ControlTemplate& control : PanelControls()) {
        QWidget* widget = CreateControl(control, this);
        QRect geometry =
            DialogUnitsToPixels(control.x, control.y, control.width, control.height, baseUnits_);
        if (control.kind == ControlKind::ComboBox) {
            // The template's height includes the opened list; the closed box is what sits here.
            geometry.setHeight(widget->sizeHint().height());
        }
        widget->setGeometry(geometry);
        controls_.push_back(widget);
        if (control.id != item::kNone) {
            items_[static_cast<std::size_t>(control.id - item::kFirst)] = widget;
        }
    }

    sequenceButton = qobject_cast<QPushButton*>(item(item::kSequence));
    stpBox = qobject_cast<QCheckBox*>(item(item::kStp));
    pelBox = qobject_cast<QCheckBox*>(item(item::kPel));
    p3Box = qobject_cast<QCheckBox*>(item(item::kP3));
    p2Box = qobject_cast<QCheckBox*>(item(item::kP2));
    p1Box = qobject_cast<QCheckBox*>(item(item::kP1));
    p0Box = qobject_cast<QCheckBox*>(item(item::kP0));
    orgBox = qobject_cast<QCheckBox*>(item(item::kOrg));
    melBox = qobject_cast<QCheckBox*>(item(item::kMel));
    directionCombo = qobject_cast<PanelComboBox*>(item(item::kDirection));
    stopModeCombo = qobject_cast<PanelComboBox*>(item(item::kStopMode));
    sCurveBox = qobject_cast<QCheckBox*>(item(item::kSCurve));
    startModeCombo = qobject_cast<PanelComboBox*>(item(item::kStartMode));

    const auto onClick = [this](int id, void (PanelDialog::*handler)()) {
        connect(qobject_cast<QPushButton*>(item(id)), &QPushButton::clicked, this, [this, handler] {
            // A click that comes before the bring-up would act on a bridge that is not
            // there yet and show its failure: it is not carried out.
            if (bringUpDone_) (this->*handler)();
        });
    };
    onClick(item::kSetSpd, &PanelDialog::SetSpdClicked);
    onClick(item::kInc, &PanelDialog::IncClicked);
    onClick(item::kStop, &PanelDialog::StopClicked);
    onClick(item::kJog, &PanelDialog::JogClicked);
    onClick(item::kSequence, &PanelDialog::SequenceClicked);
}

void PanelDialog::InitPanel() {
    SetItemText(item::kBridgeStatus, statusText);  // empty until the bridge has answered
    setWindowIcon(appIcon);

    SetItemText(item::kFl, "100");
    SetItemText(item::kFh, "1000");
    SetItemText(item::kAcc, "0.5");
    SetItemText(item::kDec, "0.5");
    SetItemText(item::kAmount, "5000");
    startModeCombo->selectIndex(1);  // "UD"
    stopModeCombo->selectIndex(0);   // "Stop"
    directionCombo->selectIndex(0);  // "Plus"
    // The rest, from the bring-up on, waits for the window's first frame (BringUpBridge).
}

void PanelDialog::BringUpBridge() {
    if (bringUpDone_ || shutDown_) return;
    bringUpDone_ = true;
    // The bring-up holds the window thread for its settle pause, and for the synchronisation
    // time-out on a silent bridge. What the operator does meanwhile is dropped, not carried
    // out afterwards; a close request is carried out once the bring-up is over.
    InputDropper dropper(*this);
    bringingUp_ = true;  // its own outcome is shown below, not as an event
    context_.session.BringUp();
    bringingUp_ = false;
    BridgeReady();
    // A bridge missing at the start is looked for as one that went away; one that is there
    // but failed its bring-up is asked again once it has gone and come back, or once it may
    // be opened after being busy or forbidden.
    const BridgeState state = context_.session.state();
    if (monitorTimer_ == 0 && (state == BridgeState::Missing || state == BridgeState::Failed)) {
        lookTimer_ = startTimer(kBridgeLookPeriodMs);
    }
    dropper.DropPending();
}

void PanelDialog::BridgeReady() {
    statusText = context_.session.statusText();
    // The session's texts may quote a part's strings: shown escaped, here and in the caption.
    const std::string shown = EscapeForDisplay(statusText);
    SetItemText(item::kBridgeStatus, shown);
    UpdateCaption();
    if (isVisible()) repaint();
    if (context_.session.ready() && monitorTimer_ == 0) {
        monitorTimer_ = startTimer(kMonitorPeriodMs);
    }
    emit bridgeBroughtUp(QString::fromStdString(shown));
}

void PanelDialog::UpdateCaption() {
    QString caption =
        QString::fromUtf8(kPanelTemplate.caption.data(), qsizetype(kPanelTemplate.caption.size()));
    // Once the end's stop is not confirmed, that is all the caption has left to say.
    const bool unconfirmed = endReport_ && endReport_->attempted && !endReport_->confirmed;
    const std::string details = unconfirmed ? endReport_->Text() : context_.session.BridgeCaption();
    if (!details.empty()) {
        caption += QStringLiteral(" - ") + QString::fromStdString(EscapeForDisplay(details));
    }
    // A shared rig that another client controls: the buttons' writes are refused until it
    // lets go.
    if (const std::string holder = context_.session.leaseHolder();
        !holder.empty() && !unconfirmed) {
        caption +=
            QStringLiteral(" - controlled by ") + QString::fromStdString(EscapeForDisplay(holder));
    }
    caption += context_.captionSuffix;
    if (caption != captionShown_) {
        captionShown_ = caption;
        setWindowTitle(caption);
    }
}

void PanelDialog::LookAfterBridge() {
    if (shutDown_) return;
    // The caption is made again only when something it shows changed: a tick costs two flag
    // tests otherwise.
    const bool changed = context_.session.Service();
    const bool traceFailed = context_.session.traceFailed();
    if (changed || traceFailed != traceFailedShown_) {
        traceFailedShown_ = traceFailed;
        UpdateCaption();
    }
}

void PanelDialog::OnBridge(const BridgeEvent& event) {
    // A served session tells its observers on a thread of its own: the widgets are this one's.
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(
            this, [this, event] { OnBridge(event); }, Qt::QueuedConnection);
        return;
    }
    if (shutDown_ || bringingUp_) return;
    if (event.kind == BridgeEvent::Kind::Gone) {
        // Item 1000 no longer claims a ready bridge; the bring-up on return writes it again.
        statusText = event.statusText;
        SetItemText(item::kBridgeStatus, statusText);
        return;
    }
    // Back after a re-plug, or found after a start without it: as after the bring-up.
    const bool found = event.kind == BridgeEvent::Kind::Back ||
                       (event.kind == BridgeEvent::Kind::BroughtUp && bringUpDone_);
    if (!found) return;
    if (lookTimer_ != 0 && context_.session.ready()) {
        killTimer(lookTimer_);
        lookTimer_ = 0;
    }
    BridgeReady();
}

void PanelDialog::done(int result) {
    // The stop first: what the dialog's end sets off (the fields remembered on disk, the other
    // windows closed) may take its time.
    ShutDown();
    QDialog::done(result);
}

void PanelDialog::ShutDown() {
    if (shutDown_) return;
    shutDown_ = true;
    // The window's end is the monitor's end; the bridge closes once, whichever path got here.
    if (monitorTimer_ != 0) {
        killTimer(monitorTimer_);
        monitorTimer_ = 0;
    }
    if (lookTimer_ != 0) {
        killTimer(lookTimer_);
        lookTimer_ = 0;
    }
    // Nothing on screen could stop the axis once the window is gone: stop it now, the way
    // StopMode says, or at once when nothing is selected there. The session stops a bridge
    // that was ever up, looking once for one that went, and reads STATUS to confirm it.
    context_.session.SetStopOnEnd(true,
                                  StopCodeFor(stopModeCombo->selectedIndex()).value_or(CMD_STOP));
    endReport_ = context_.session.End();
    context_.session.RemoveObserver(this);
    // The operator must learn that the axis may still run: in the caption while the window is
    // still there, and on standard error, which outlives it.
    if (context_.errors != nullptr) ReportUnconfirmedStop(*endReport_, *context_.errors);
    UpdateCaption();
}

QString PanelDialog::itemText(int id) const {
    QWidget* widget = item(id);
    if (auto* label = qobject_cast<QLabel*>(widget)) return label->text();
    if (auto* edit = qobject_cast<QLineEdit*>(widget)) return edit->text();
    if (auto* combo = qobject_cast<QComboBox*>(widget)) return combo->currentText();
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) return button->text();
    return {};
}

void PanelDialog::SetItemText(int id, std::string_view text) {
    const QString value = QString::fromUtf8(text.data(), qsizetype(text.size()));
    QWidget* widget = item(id);
    if (auto* label = qobject_cast<QLabel*>(widget)) {
        if (label->text() != value) label->setText(value);
    } else if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
        if (edit->text() != value) edit->setText(value);
    }
}

void PanelDialog::SetCheck(QCheckBox* box, bool checked) {
    if (box->isChecked() != checked) box->setChecked(checked);
}

std::string PanelDialog::ReadField(int id) const {
    auto* edit = qobject_cast<QLineEdit*>(item(id));
    if (edit == nullptr) return {};
    return edit->text().left(qsizetype(kFieldTextLimit)).toStdString();
}

void PanelDialog::ShowResult(int32_t result) {
    SetItemText(item::kResult, ResultHex(result));
    // A write refused for another client's control says whose in the caption.
    if (result != RESULT_OK) UpdateCaption();
}

void PanelDialog::timerEvent(QTimerEvent* event) {
    if (lookTimer_ != 0 && event->timerId() == lookTimer_) {
        LookAfterBridge();
    } else {
        RefreshMonitor(event->timerId());
    }
    QDialog::timerEvent(event);
}

void PanelDialog::RefreshMonitor(int /*timerId*/) {
    // A bridge that went away is closed and looked for here; the fields show their failure
    // texts until it is back.
    LookAfterBridge();
    if (context_.readingsFromSession) {
        // The shared monitor's last reading, and who controls the rig now.
        UpdateCaption();
        if (const std::optional<MonitorReading> last = context_.session.lastReading()) {
            ShowReading(*last);
        }
        return;
    }
    const MonitorReading reading = context_.session.ReadMonitor();
    // A reading that failed may be the first to find the bridge gone: item 1000 and the
    // caption say so in the same tick.
    if (reading.statusResult != RESULT_OK || reading.bitsResult != RESULT_OK) LookAfterBridge();
    ShowReading(reading);
}

void PanelDialog::ShowReading(const MonitorReading& reading) {
    // Each field stands on its own: a failure shows in its field and the rest still show.
    SetItemText(item::kRawStatus, reading.statusResult == RESULT_OK ? FormatHex(reading.status)
                                                                    : "Fail to read STS!");
    SetItemText(item::kCounter, reading.counterResult == RESULT_OK ? FormatDecimal(reading.counter)
                                                                   : "Fail to read CNT!");
    SetItemText(item::kSpeed, reading.speedResult == RESULT_OK ? FormatSpeed(reading.speed)
                                                               : "Fail to read SPD!");
    if (reading.bitsResult != RESULT_OK) {
        SetItemText(item::kCondition, "Fail to read bitdata!");
        return;  // the port boxes keep what they showed
    }
    const StatusBits& bits = reading.bits;
    SetItemText(item::kCondition, ConditionName(bits.condition));
    SetCheck(p0Box, bits.p0 != 0);
    SetCheck(p1Box, bits.p1 != 0);
    SetCheck(p2Box, bits.p2 != 0);
    SetCheck(p3Box, bits.p3 != 0);
    SetCheck(melBox, bits.mel != 0);
    SetCheck(pelBox, bits.pel != 0);
    SetCheck(orgBox, bits.org != 0);
    SetCheck(stpBox, bits.stp != 0);
}

void PanelDialog::SetSpdClicked() {
    SpeedProfile profile{};
    const std::optional<uint8_t> startCommand = StartCommandFor(startModeCombo->selectedIndex());
    if (!startCommand) {
        SetItemText(item::kResult, kInvalidStartMode);
        return;
    }
    profile.fl = ScanDouble(ReadField(item::kFl));
    if (*startCommand == CMD_START_UD) {
        profile.fh = ScanDouble(ReadField(item::kFh));
        profile.accelTime = ScanDouble(ReadField(item::kAcc));
        profile.decelTime = ScanDouble(ReadField(item::kDec));
        profile.curve = sCurveBox->isChecked() ? 1 : 0;
    }
    const int32_t result = context_.session.SetSpeed(profile, *startCommand, "SetSpd");
    ShowResult(result);
}

void PanelDialog::IncClicked() {
    const std::optional<uint8_t> startCommand = StartCommandFor(startModeCombo->selectedIndex());
    if (!startCommand) {
        SetItemText(item::kResult, kInvalidStartMode);
        return;
    }
    const int64_t amount = ScanInteger(ReadField(item::kAmount));
    if (amount < std::numeric_limits<int32_t>::min() ||
        amount > std::numeric_limits<int32_t>::max()) {
        SetItemText(item::kResult, kInvalidAmount);  // a pulse count the chip cannot take
        return;
    }
    const int32_t result =
        context_.session.MovePreset(*startCommand, static_cast<int32_t>(amount), "Inc");
    ShowResult(result);
}

void PanelDialog::StopClicked() {
    const std::optional<uint8_t> stopCode = StopCodeFor(stopModeCombo->selectedIndex());
    if (!stopCode) {
        SetItemText(item::kResult, kInvalidStopMode);
        return;
    }
    const int32_t result = context_.session.Stop(*stopCode, "Stop");
    ShowResult(result);
}

void PanelDialog::JogClicked() {
    const std::optional<uint8_t> startCommand = StartCommandFor(startModeCombo->selectedIndex());
    if (!startCommand) {
        SetItemText(item::kResult, kInvalidStartMode);
        return;
    }
    const std::optional<int16_t> direction = DirectionFor(directionCombo->selectedIndex());
    if (!direction) {
        SetItemText(item::kResult, kInvalidDirection);
        return;
    }
    const int32_t result = context_.session.MoveContinuous(*startCommand, *direction, "Jog");
    ShowResult(result);
}

void PanelDialog::SequenceClicked() {
    // Disabling the focused button would move the focus on; it comes back afterwards so that
    // the keyboard still acts on this button.
    const bool hadFocus = sequenceButton->hasFocus();
    sequenceButton->setEnabled(false);
    sequenceButton->repaint();  // nothing paints during the run: show it disabled now

    // The whole test runs here without handling any other event of the panel. What the
    // operator does meanwhile is dropped, not carried out once the run is over.
    InputDropper dropper(*this);
    const auto startedAt = context_.session.Now();
    // Busy polling, as fast as the bridge answers; the bound is on the session's clock. The
    // polls reach the views through the session.
    const SequenceOutcome outcome = context_.session.RunSequence();
    const int32_t result = outcome.result;
    if (outcome.timedOut || outcome.interrupted) {
        // Only a stop that reached the chip lets the time-out be the whole story.
        const int32_t stopResult = context_.session.Stop(CMD_STOP, {});
        if (stopResult == RESULT_OK) {
            SetItemText(item::kResult, kSequenceTimeout);
        } else {
            ShowResult(stopResult);
        }
    } else if (result != RESULT_OK) {
        ShowResult(result);
    }

    sequenceButton->setEnabled(true);
    if (hadFocus) sequenceButton->setFocus();
    context_.session.ReportCommand("Sequnce", result, startedAt);
    dropper.DropPending();  // a close request made during the run ends the panel here
}

void PanelDialog::paintEvent(QPaintEvent* event) {
    if (!isMinimized()) {
        QDialog::paintEvent(event);
    } else {
        // Minimised: the icon, centred on the erased client area.
        QPainter painter(this);
        painter.fillRect(rect(), palette().brush(backgroundRole()));
        const int iconSize = style()->pixelMetric(QStyle::PM_LargeIconSize, nullptr, this);
        const QPoint origin = MinimizedIconOrigin(width(), height(), iconSize, iconSize);
        appIcon.paint(&painter, QRect(origin, QSize(iconSize, iconSize)));
    }
    // The window's first frame goes to the screen when this paint is over; the bridge comes
    // up right after it, so the window never waits for the bridge.
    if (!bringUpScheduled_) {
        bringUpScheduled_ = true;
        QTimer::singleShot(0, this, &PanelDialog::BringUpBridge);
    }
}

void PanelDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    QTimer::singleShot(kBringUpFallbackMs, this, &PanelDialog::BringUpBridge);
}

void PanelDialog::keyPressEvent(QKeyEvent* event) {
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    const bool plain = event->modifiers() == Qt::NoModifier ||
                       (event->modifiers() == Qt::KeypadModifier && event->key() == Qt::Key_Enter);
    if (enter && plain) {
        // No button is the default: Enter clicks the focused push button, else ends as OK.
        if (auto* button = qobject_cast<QPushButton*>(focusWidget())) {
            if (button->isEnabled()) button->click();
        } else {
            accept();
        }
        return;
    }
    QDialog::keyPressEvent(event);  // Escape ends the dialog as Cancel
}

}  // namespace vmx
