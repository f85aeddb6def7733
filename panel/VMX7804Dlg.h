#pragma once
// The panel's one dialog: template 102 built into widgets, the bridge brought up once its
// first frame is on screen and closed when it ends, the 100 ms live monitor, the command
// buttons and the sequence test.

#include <QDialog>
#include <QIcon>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "chip/monitor_reading.h"
#include "panel/dialog_template.h"
#include "panel/dialog_units.h"
#include "session/session.h"

class QCheckBox;
class QPushButton;

namespace vmx {

class PanelComboBox;

// What the dialog works with: the chip session, which outlives the dialog. The bring-up, every
// access to the chip and the end go through it, so the views beside the dialog see them.
struct PanelContext {
    Session& session;
    // Shown after the bridge's details in the caption (" (simulated board)").
    QString captionSuffix = {};
    // Where the end says that its stop may not have reached the chip; null: nowhere.
    std::ostream* errors = nullptr;
    // The session takes the monitor readings itself and publishes them (the one vmx7804d
    // serves, shared by its clients): a monitor tick shows the last one instead of reading.
    bool readingsFromSession = false;
};

class PanelDialog final : public QDialog, private SessionObserver {
    Q_OBJECT

  public:
    static constexpr int kMonitorPeriodMs = 100;
    // While no bridge is ready, the session looks for one this often.
    static constexpr int kBridgeLookPeriodMs = 1000;
    // The bridge comes up once the first frame is drawn; should none be drawn (some platforms
    // paint no window started minimised), this long after the window is shown.
    static constexpr int kBringUpFallbackMs = 1000;

    // Builds the controls and runs InitPanel: defaults in place, the bridge not yet asked.
    explicit PanelDialog(const PanelContext& context, QWidget* parent = nullptr);
    ~PanelDialog() override;

    // The control with the item id, or nullptr (labels have no id).
    QWidget* item(int id) const {
        if (id < item::kFirst || id > item::kLast) return nullptr;
        return items_[static_cast<std::size_t>(id - item::kFirst)];
    }
    // All controls of the template, in creation (and tab) order.
    const std::vector<QWidget*>& controls() const { return controls_; }
    // The whole text of an item, as the operator sees it.
    QString itemText(int id) const;
    BaseUnits baseUnits() const { return baseUnits_; }
    bool monitorRunning() const { return monitorTimer_ != 0; }
    // Whether the bring-up has run, whatever its outcome.
    bool bringUpDone() const { return bringUpDone_; }

    // Ends the dialog; the first end also stops the monitor, stops the chip through the
    // session's end (which brings a bridge that went and came back up first) and closes the
    // bridge. A stop that is not confirmed is shown in the caption before the window goes and
    // told on the context's errors. Destruction ends the same way if nothing ended the dialog
    // before.
    void done(int result) override;
    // What became of the end's stop, once the dialog has ended.
    const std::optional<StopReport>& endReport() const { return endReport_; }

    // Handlers, named after their events and buttons.
    void RefreshMonitor(int timerId);
    void SetSpdClicked();
    void IncClicked();
    void StopClicked();
    void JogClicked();
    void SequenceClicked();

    Session& session() const { return context_.session; }

  signals:
    // The bring-up is over (at the start, or when the bridge came back); its status text is
    // what item 1000 shows.
    void bridgeBroughtUp(const QString& statusText);

  protected:
    void timerEvent(QTimerEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    void BuildControls();
    void InitPanel();
    // The bridge's bring-up, its status text and the monitor's start; runs once.
    void BringUpBridge();
    void ShutDown();
    // Once the bridge is gone or missing, looks for it; when it is back, item 1000 and the
    // monitor as after the bring-up.
    void LookAfterBridge();
    void BridgeReady();
    void UpdateCaption();
    void OnBridge(const BridgeEvent& event) override;
    void ShowReading(const MonitorReading& reading);

    // Dialog-item operations. Setting what an item already shows does nothing, so that a
    // monitor tick costs only what changes on screen.
    void SetItemText(int id, std::string_view text);
    static void SetCheck(QCheckBox* box, bool checked);
    std::string ReadField(int id) const;  // the first 14 characters of an edit box
    void ShowResult(int32_t result);

    PanelContext context_;
    BaseUnits baseUnits_;
    std::vector<QWidget*> controls_;
    std::array<QWidget*, item::kLast - item::kFirst + 1> items_{};  // by id - item::kFirst
    int monitorTimer_ = 0;
    int lookTimer_ = 0;
    QString captionShown_;
    bool traceFailedShown_ = false;
    bool shutDown_ = false;
    bool bringUpScheduled_ = false;
    bool bringUpDone_ = false;
    bool bringingUp_ = false;
    std::optional<StopReport> endReport_;

    // Control members, attached to their items when the controls are built.
    QPushButton* sequenceButton = nullptr;
    QCheckBox* stpBox = nullptr;
    QCheckBox* pelBox = nullptr;
    QCheckBox* p3Box = nullptr;
    QCheckBox* p2Box = nullptr;
    QCheckBox* p1Box = nullptr;
    QCheckBox* p0Box = nullptr;
    QCheckBox* orgBox = nullptr;
    QCheckBox* melBox = nullptr;
    PanelComboBox* directionCombo = nullptr;
    PanelComboBox* stopModeCombo = nullptr;
    QCheckBox* sCurveBox = nullptr;
    PanelComboBox* startModeCombo = nullptr;
    std::string statusText;
    QIcon appIcon;
};

}  // namespace vmx
