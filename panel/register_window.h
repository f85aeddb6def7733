#pragma once
// The register window: every register of the table but COMMAND in one table, read in one
// batch on demand or live at a pace the user sets, and written by editing a value. It watches
// the chip session as the plot does and reaches the chip only through the session's access,
// under its lock, so the trace sees every access. Opened with F3 beside the dialog.

#include <QObject>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QWidget>
#include <atomic>
#include <functional>
#include <optional>
#include <vector>

#include "session/register_table.h"
#include "session/session.h"

class QCheckBox;
class QDialog;
class QLabel;
class QPushButton;
class QShortcut;
class QSpinBox;
class QTableWidget;
class QTableWidgetItem;

namespace vmx {

class RegisterWindow final : public QWidget, public SessionObserver {
    Q_OBJECT

  public:
    enum Column { kNumber, kName, kWidth, kMode, kHex, kDecimal, kFields, kWrite, kColumnCount };

    static constexpr int kDefaultLivePeriodMs = 1000;
    // The live monitor's period: the table is never read faster.
    static constexpr int kFastestLivePeriodMs = 100;

    // Asked before a write while the chip is not at rest (or its condition cannot be read);
    // true goes ahead. The default asks with a message box; tests put their own answer here.
    using Confirm = std::function<bool(const QString& question)>;

    // `session` outlives the window. `parent` is the dialog: the window is a window of its
    // own, yet the dialog's child, since the modal dialog blocks every other top-level window.
    explicit RegisterWindow(Session& session, QWidget* parent = nullptr);
    ~RegisterWindow() override;

    // One batched read of every row (none during the sequence); true when it ran.
    bool Refresh();
    // Writes the text typed into a value cell of `row`: checked against the register's range
    // first (nothing is sent when it does not fit), asked for while the chip moves, then
    // written and the row read back. The outcome shows in the row's write column. Returns the
    // write's result, or nothing when nothing was written.
    std::optional<int32_t> WriteTyped(int row, const QString& text, bool hexColumn);

    void SetLive(bool live);
    bool live() const;
    void SetLivePeriodMs(int ms);  // clamped to kFastestLivePeriodMs and up
    int livePeriodMs() const;
    void SetConfirm(Confirm confirm) { confirm_ = std::move(confirm); }

    // The table as the text lines vmx7804ctl registers prints; Copy puts them on the clipboard.
    QString TableText() const;
    void CopyToClipboard();

    // The window's place and column widths, kept in the panel's settings when it hides, and
    // put back when it opens again; false (nothing changed) when none are kept or they do not
    // read.
    void SaveLayout() const;
    bool RestoreLayout();
    // The size that shows every cell in full at the widths the columns start with.
    QSize defaultSize() const { return defaultSize_; }

    QTableWidget* table() const { return table_; }
    QPushButton* readButton() const { return readButton_; }
    QCheckBox* liveBox() const { return liveBox_; }
    QSpinBox* paceBox() const { return paceBox_; }
    QLabel* statusLine() const { return status_; }
    const std::vector<RegisterRow>& rows() const { return rows_; }
    // Refreshes that read the chip, and live ticks skipped because the sequence ran.
    int refreshCount() const { return refreshes_; }
    int pausedTicks() const { return pausedTicks_; }

    // Session events, on the thread that caused them, with the session's lock held: they only
    // queue work for the window's thread.
    void OnCommand(std::string_view name, int32_t result, std::chrono::nanoseconds at) override;
    void OnBridge(const BridgeEvent& event) override;

  protected:
    void timerEvent(QTimerEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    void Render();
    void RenderRow(int row);
    // Columns as wide as the widest text each can show, of any value of its registers.
    void FitColumns();
    void SetCell(int row, int column, const QString& text);
    void OnItemChanged(QTableWidgetItem* item);
    void RestartLiveTimer();
    void QueueRefresh();

    Session& session_;
    Confirm confirm_;
    std::vector<RegisterRow> rows_;
    std::vector<QString> writeResults_;  // by row
    QTableWidget* table_ = nullptr;
    QPushButton* readButton_ = nullptr;
    QPushButton* copyButton_ = nullptr;
    QCheckBox* liveBox_ = nullptr;
    QSpinBox* paceBox_ = nullptr;
    QLabel* status_ = nullptr;
    QSize defaultSize_;
    int liveTimer_ = 0;
    int refreshes_ = 0;
    int pausedTicks_ = 0;
    bool rendering_ = false;  // cell changes made by the window, not by an edit
    bool writing_ = false;    // our own write is being published
    std::atomic<bool> refreshQueued_{false};
};

// Opens the register window with F3 on the dialog (dropped during the sequence like any other
// input, since the shortcut belongs to the dialog), beside the dialog and clear of its other
// windows (the plot).
class RegisterWindowController final : public QObject {
    Q_OBJECT

  public:
    RegisterWindowController(QDialog& dialog, Session& session);
    ~RegisterWindowController() override;

    void ShowWindow();
    RegisterWindow* window() const { return window_; }

  private:
    // The default size where it lies clear of the dialog and its other windows (the plot), or
    // a smaller one that does, or as little over them as the room allows.
    void PlaceBesideDialogAndPlot();

    QDialog& dialog_;
    Session& session_;
    QShortcut* shortcut_ = nullptr;
    QPointer<RegisterWindow> window_;
};

}  // namespace vmx
