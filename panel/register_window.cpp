#include "panel/register_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDialog>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeySequence>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSettings>
#include <QShortcut>
#include <QSpinBox>
#include <QTableWidget>
#include <QTimerEvent>
#include <QVBoxLayout>
#include <algorithm>
#include <functional>

#include "chip/conditions.h"
#include "chip/result_names.h"
#include "panel/profile_io.h"
#include "plot/placement.h"

namespace vmx {
namespace {

// A string_view need not end in a null character, so the length is passed along.
QString Q(std::string_view text) {
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

}  // namespace

RegisterWindow::RegisterWindow(Session& session, QWidget* parent)
    : QWidget(parent, Qt::Window), session_(session) {
    confirm_ = [this](const QString& question) {
        return QMessageBox::question(this, windowTitle(), question,
                                     QMessageBox::Yes | QMessageBox::No,
                                     QMessageBox::No) == QMessageBox::Yes;
    };

    readButton_ = new QPushButton(tr("Read"), this);
    liveBox_ = new QCheckBox(tr("Live, every"), this);
    paceBox_ = new QSpinBox(this);
    paceBox_->setRange(kFastestLivePeriodMs, 60000);
    paceBox_->setSingleStep(100);
    paceBox_->setSuffix(tr(" ms"));
    paceBox_->setValue(kDefaultLivePeriodMs);
    copyButton_ = new QPushButton(tr("Copy"), this);
    copyButton_->setToolTip(tr("Copy the table as text (Ctrl+C)"));
    auto* controls = new QHBoxLayout;
    controls->addWidget(readButton_);
    controls->addWidget(liveBox_);
    controls->addWidget(paceBox_);
    controls->addStretch(1);
    controls->addWidget(copyButton_);

    table_ = new QTableWidget(int(kTableRegisterCount), kColumnCount, this);
    table_->setHorizontalHeaderLabels({tr("Number"), tr("Name"), tr("Width"), tr("Mode"), tr("Hex"),
                                       tr("Decimal"), tr("Fields"), tr("Write")});
    // Where a value is written: the headers say so, and so does each cell that takes an edit.
    const QString editHint =
        tr("Double-click a read/write register's value here, or select it and type, to write it");
    table_->horizontalHeaderItem(kHex)->setToolTip(editHint);
    table_->horizontalHeaderItem(kDecimal)->setToolTip(editHint);
    table_->horizontalHeaderItem(kWrite)->setToolTip(tr("The result of the last write"));
    table_->verticalHeader()->setVisible(false);
    table_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    table_->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                            QAbstractItemView::AnyKeyPressed);
    rows_.reserve(kTableRegisterCount);
    for (const Register& r : kTableRegisters) rows_.push_back(RegisterRow{r, ERR_READ, 0});
    writeResults_.assign(rows_.size(), QString());
    rendering_ = true;
    for (int row = 0; row < int(rows_.size()); ++row) {
        for (int column = 0; column < kColumnCount; ++column) {
            auto* item = new QTableWidgetItem;
            Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
            const bool value = column == kHex || column == kDecimal;
            if (value && rows_[std::size_t(row)].reg.mode == RegisterMode::ReadWrite) {
                flags |= Qt::ItemIsEditable;
                item->setToolTip(editHint);
            }
            item->setFlags(flags);
            if (column == kWidth || column == kDecimal) {
                item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
            }
            table_->setItem(row, column, item);
        }
    }
    rendering_ = false;
    FitColumns();

    status_ = new QLabel(tr("Not read yet"), this);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(controls);
    layout->addWidget(table_, 1);
    layout->addWidget(status_);

    connect(readButton_, &QPushButton::clicked, this, [this] { Refresh(); });
    connect(copyButton_, &QPushButton::clicked, this, &RegisterWindow::CopyToClipboard);
    connect(liveBox_, &QCheckBox::toggled, this, [this] { RestartLiveTimer(); });
    connect(paceBox_, &QSpinBox::valueChanged, this, [this] { RestartLiveTimer(); });
    connect(table_, &QTableWidget::itemChanged, this, &RegisterWindow::OnItemChanged);
    auto* copy = new QShortcut(QKeySequence::Copy, this);
    connect(copy, &QShortcut::activated, this, &RegisterWindow::CopyToClipboard);

    // Every column and row in view, and room for the scroll bar a smaller window shows.
    const int frame = 2 * table_->frameWidth();
    const QSize tableSize(table_->horizontalHeader()->length() + frame +
                              table_->verticalScrollBar()->sizeHint().width(),
                          table_->verticalHeader()->length() +
                              table_->horizontalHeader()->sizeHint().height() + frame);
    layout->activate();
    defaultSize_ = QSize(
        tableSize.width() + layout->contentsMargins().left() + layout->contentsMargins().right(),
        layout->sizeHint().height() - table_->sizeHint().height() + tableSize.height());
    resize(defaultSize_);
    session_.AddObserver(this);
}

RegisterWindow::~RegisterWindow() {
    // No new event reaches the window after this. A refresh still queued is dropped by Qt, since
    // the window is its context object.
    session_.RemoveObserver(this);
}

bool RegisterWindow::Refresh() {
    if (session_.sequenceRunning()) {
        status_->setText(tr("Paused during the sequence"));
        return false;
    }
    rows_ = session_.ReadRegisterTable();
    ++refreshes_;
    Render();
    const auto failed = std::count_if(
        rows_.begin(), rows_.end(), [](const RegisterRow& row) { return row.result != RESULT_OK; });
    status_->setText(failed == 0
                         ? tr("Read %1 registers").arg(rows_.size())
                         : tr("Read %1 registers, %2 failed").arg(rows_.size()).arg(failed));
    return true;
}

std::optional<int32_t> RegisterWindow::WriteTyped(int row, const QString& text, bool hexColumn) {
    if (row < 0 || row >= int(rows_.size())) return std::nullopt;
    RegisterRow& target = rows_[std::size_t(row)];
    const Register& r = target.reg;
    QString& outcome = writeResults_[std::size_t(row)];
    // The register table's one rule for values; the hex column reads its digits as hex.
    const RegisterValueCheck check = ParseRegisterValue(
        r, text.toStdString(), hexColumn ? ValueDigits::Hex : ValueDigits::DecimalOrHex);
    if (!check.value) {
        outcome = Q(check.error);
        RenderRow(row);
        return std::nullopt;
    }

    // A hand-made write while the chip moves changes the move under the driver's feet.
    uint32_t status = 0;
    const int32_t statusResult = session_.ReadRegister(reg::STATUS, status);
    const int condition = int((status >> kConditionShift) & kConditionMask);
    if (statusResult != RESULT_OK || condition != kConditionStopped) {
        const QString state =
            statusResult != RESULT_OK
                ? tr("STATUS could not be read (%1)").arg(Q(DescribeResult(statusResult)))
                : tr("the chip is in condition %1, %2")
                      .arg(condition)
                      .arg(Q(ConditionName(condition)));
        const QString question =
            tr("Write %1 to %2? %3; the write changes the move without the driver.")
                .arg(Q(RegisterHexText(RegisterRow{r, RESULT_OK, *check.value})), Q(r.name), state);
        if (!confirm_(question)) {
            outcome = tr("not written");
            RenderRow(row);
            return std::nullopt;
        }
    }

    int32_t result = 0;
    int32_t readBack = 0;
    uint32_t value = 0;
    writing_ = true;
    result = session_.WriteRegister(r, *check.value, "write " + std::string(r.name));
    writing_ = false;
    readBack = session_.ReadRegister(r, value);
    target.result = readBack;
    target.value = readBack == RESULT_OK ? value : 0;
    outcome = tr("write %1").arg(Q(DescribeResult(result)));
    if (readBack != RESULT_OK) outcome += tr(", read back %1").arg(Q(DescribeResult(readBack)));
    // Other rows decode with this one (the speeds with RATE_MULT, the ports with STATUS).
    Render();
    return result;
}

void RegisterWindow::SetLive(bool live) {
    // A real change of the box emits toggled, which restarts or stops the timer; setting the state
    // it already has does nothing.
    liveBox_->setChecked(live);
}

bool RegisterWindow::live() const {
    return liveBox_->isChecked();
}

void RegisterWindow::SetLivePeriodMs(int ms) {
    // 20 becomes 100 here, and the spin box itself cuts 90000 down to 60000. A changed value
    // restarts the live timer through valueChanged.
    paceBox_->setValue(std::max(ms, kFastestLivePeriodMs));
}

int RegisterWindow::livePeriodMs() const {
    return paceBox_->value();
}

QString RegisterWindow::TableText() const {
    QString text;
    for (const std::string& line : FormatRegisterLines(rows_)) text += Q(line) + QLatin1Char('\n');
    return text;
}

void RegisterWindow::CopyToClipboard() {
    QApplication::clipboard()->setText(TableText());
    status_->setText(tr("Table copied as text"));
}

void RegisterWindow::OnCommand(std::string_view /*name*/, int32_t /*result*/,
                               std::chrono::nanoseconds /*at*/) {
    // What a command changed shows at once when the table is live.
    if (!writing_) QueueRefresh();
}

void RegisterWindow::OnBridge(const BridgeEvent& event) {
    if (event.kind != BridgeEvent::Kind::Gone && event.ready) QueueRefresh();
}

void RegisterWindow::QueueRefresh() {
    // A burst of events leads to one queued read: the first sets the flag, the others return. The
    // flag is atomic because events come on the thread that caused them.
    if (refreshQueued_.exchange(true)) return;
    // The session's lock is held here: the read waits for the window's thread.
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Cleared before the read, so an event that arrives during it queues another read and
            // its change is not missed.
            refreshQueued_.store(false);
            if (live() && isVisible() && session_.ready()) Refresh();
        },
        Qt::QueuedConnection);
}

void RegisterWindow::timerEvent(QTimerEvent* event) {
    if (event->timerId() != liveTimer_) {
        QWidget::timerEvent(event);
        return;
    }
    if (!isVisible() || !session_.ready()) return;
    if (session_.sequenceRunning()) {
        // As the monitor does: the sequence has the bridge to itself.
        ++pausedTicks_;
        status_->setText(tr("Paused during the sequence"));
        return;
    }
    Refresh();
}

void RegisterWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    RestartLiveTimer();
    // The first showing reads once even without live; later showings keep the old rows until a
    // read is asked for or a live one falls due.
    if (refreshes_ == 0 && session_.ready()) Refresh();
}

void RegisterWindow::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    SaveLayout();        // where the operator left it, for the next time it opens
    RestartLiveTimer();  // a closed window reads nothing
}

void RegisterWindow::RestartLiveTimer() {
    // Killing the old timer first keeps at most one running; 0 stands for none. A new pace counts
    // from now, so going from 1000 to 200 gives the next tick 200 ms after the change.
    if (liveTimer_ != 0) killTimer(liveTimer_);
    liveTimer_ = live() && isVisible() ? startTimer(livePeriodMs()) : 0;
}

void RegisterWindow::SetCell(int row, int column, const QString& text) {
    QTableWidgetItem* item = table_->item(row, column);
    // Only what changed is set, so a live refresh of a still chip repaints nothing.
    if (item != nullptr && item->text() != text) item->setText(text);
}

void RegisterWindow::RenderRow(int row) {
    const RegisterRow& r = rows_[std::size_t(row)];
    const bool ok = r.result == RESULT_OK;
    const bool read = refreshes_ > 0 || ok;
    rendering_ = true;
    SetCell(row, kNumber, QStringLiteral("0x%1").arg(r.reg.number, 2, 16, QLatin1Char('0')));
    SetCell(row, kName, Q(r.reg.name));
    SetCell(row, kWidth, QString::number(r.reg.width));
    SetCell(row, kMode, Q(RegisterModeText(r.reg.mode)));
    SetCell(row, kHex, ok ? Q(RegisterHexText(r)) : QStringLiteral("-"));
    SetCell(row, kDecimal, ok ? Q(RegisterDecimalText(r)) : QStringLiteral("-"));
    SetCell(row, kFields, read ? Q(RegisterFieldsText(r, rows_)) : QString());
    SetCell(row, kWrite, writeResults_[std::size_t(row)]);
    // A long refusal may be cut in its cell: the tooltip has it whole.
    if (QTableWidgetItem* write = table_->item(row, kWrite)) {
        write->setToolTip(writeResults_[std::size_t(row)]);
    }
    rendering_ = false;
}

void RegisterWindow::FitColumns() {
    // Every register at 0, at all ones and at its top bit alone (COUNTER's most negative),
    // decoded against a table of the same: the longest hex, decimal and field texts; then a
    // failed read, and the write column's longest result code.
    const std::vector<RegisterRow> held = rows_;
    const int heldRefreshes = refreshes_;
    refreshes_ = 1;
    const auto forEachSample = [&](const std::function<void()>& measure) {
        for (const int pattern : {0, 1, 2}) {
            for (RegisterRow& row : rows_) {
                const int bits = 8 * row.reg.width;
                const uint32_t mask = bits >= 32 ? ~0u : (1u << bits) - 1u;
                row.result = RESULT_OK;
                row.value = pattern == 0 ? 0u : pattern == 1 ? mask : 1u << (bits - 1);
            }
            Render();
            measure();
        }
        for (RegisterRow& row : rows_) row.result = ERR_READ;
        writeResults_.front() = tr("write %1").arg(Q(DescribeResult(ERR_WRITE)));
        Render();
        measure();
        writeResults_.front().clear();
    };
    std::vector<int> widths(kColumnCount, 0);
    forEachSample([&] {
        table_->resizeColumnsToContents();  // the header's text and every cell's
        for (int column = 0; column < kColumnCount; ++column) {
            widths[std::size_t(column)] =
                std::max(widths[std::size_t(column)], table_->columnWidth(column));
        }
    });
    // STATUS decodes to some 150 characters: the fields wrap onto more lines rather than
    // make the window wider than the screen.
    const QScreen* screen = QGuiApplication::primaryScreen();
    const int room = screen != nullptr ? screen->availableGeometry().width() : 1280;
    int others = 0;
    for (int column = 0; column < kColumnCount; ++column) {
        if (column != kFields) others += widths[std::size_t(column)];
    }
    const int chrome = 2 * kWindowPlacementGap + 2 * table_->frameWidth() +
                       table_->verticalScrollBar()->sizeHint().width() + 40;
    widths[kFields] = std::clamp(room - others - chrome, 200, widths[kFields]);
    for (int column = 0; column < kColumnCount; ++column) {
        table_->setColumnWidth(column, widths[std::size_t(column)]);
    }
    // Each row as tall as its tallest sample, so that no value makes it grow or scroll.
    table_->setWordWrap(true);
    std::vector<int> heights(rows_.size(), 0);
    forEachSample([&] {
        table_->resizeRowsToContents();
        for (int row = 0; row < int(rows_.size()); ++row) {
            heights[std::size_t(row)] = std::max(heights[std::size_t(row)], table_->rowHeight(row));
        }
    });
    for (int row = 0; row < int(rows_.size()); ++row) {
        table_->setRowHeight(row, heights[std::size_t(row)]);
    }
    rows_ = held;
    refreshes_ = heldRefreshes;
    Render();
}

namespace {

constexpr char kLayoutGroup[] = "registers";
constexpr char kGeometryKey[] = "geometry";
constexpr char kColumnsKey[] = "columns";

QSettings PanelSettings() {
    return QSettings(QString::fromLatin1(kSettingsName), QString::fromLatin1(kSettingsName));
}

}  // namespace

void RegisterWindow::SaveLayout() const {
    QStringList columns;
    for (int column = 0; column < kColumnCount; ++column) {
        columns << QString::number(table_->columnWidth(column));
    }
    // The frame's place and the window's size, as move() and resize() take them.
    const QString geometry = QStringLiteral("%1,%2,%3,%4")
                                 .arg(frameGeometry().x())
                                 .arg(frameGeometry().y())
                                 .arg(width())
                                 .arg(height());
    QSettings settings = PanelSettings();
    settings.beginGroup(QString::fromLatin1(kLayoutGroup));
    // An unchanged layout writes nothing: each write syncs the file to the disk.
    if (settings.value(QString::fromLatin1(kGeometryKey)).toString() == geometry &&
        settings.value(QString::fromLatin1(kColumnsKey)).toString() == columns.join(',')) {
        return;
    }
    settings.setValue(QString::fromLatin1(kGeometryKey), geometry);
    settings.setValue(QString::fromLatin1(kColumnsKey), columns.join(','));
    settings.endGroup();
    settings.sync();
}

bool RegisterWindow::RestoreLayout() {
    QSettings settings = PanelSettings();
    settings.beginGroup(QString::fromLatin1(kLayoutGroup));
    const auto numbers = [&](const char* key, std::size_t count, int least, int most) {
        std::vector<int> values;
        for (const QString& text : settings.value(QString::fromLatin1(key)).toString().split(',')) {
            bool ok = false;
            const int value = text.toInt(&ok);
            // A number no window or column could have: the kept layout is not the window's.
            if (!ok || value < least || value > most) return std::vector<int>{};
            values.push_back(value);
        }
        return values.size() == count ? values : std::vector<int>{};
    };
    const std::vector<int> geometry = numbers(kGeometryKey, 4, -100000, 100000);
    const std::vector<int> widths = numbers(kColumnsKey, kColumnCount, 1, 10000);
    if (geometry.empty() || widths.empty() || geometry[2] < 1 || geometry[3] < 1) return false;
    resize(geometry[2], geometry[3]);
    move(geometry[0], geometry[1]);
    for (int column = 0; column < kColumnCount; ++column) {
        table_->setColumnWidth(column, widths[std::size_t(column)]);
    }
    return true;
}

void RegisterWindow::Render() {
    // Cell by cell: only the cells whose text changed are repainted.
    for (int row = 0; row < int(rows_.size()); ++row) RenderRow(row);
}

// The work is queued so that the table finishes its own edit handling before a message box may
// open or the cell is set again. The row and text are copied, so the later call does not depend on
// the item.
void RegisterWindow::OnItemChanged(QTableWidgetItem* item) {
    if (rendering_ || item == nullptr) return;
    const int column = item->column();
    if (column != kHex && column != kDecimal) return;
    const QString text = item->text();
    // The cell shows the register again (the value read back, or what it held), whatever the
    // edit's outcome; the outcome is in the write column.
    QMetaObject::invokeMethod(
        this,
        [this, row = item->row(), text, hex = column == kHex] {
            // When something was written, WriteTyped has already drawn the whole table; otherwise
            // the row is drawn from the cache, which replaces the typed text.
            if (!WriteTyped(row, text, hex)) RenderRow(row);
        },
        Qt::QueuedConnection);
}

RegisterWindowController::RegisterWindowController(QDialog& dialog, Session& session)
    : QObject(&dialog), dialog_(dialog), session_(session) {
    // The dialog's end is the window's end: no read after the bridge has closed.
    connect(&dialog_, &QDialog::finished, this, [this] {
        if (window_) {
            window_->SetLive(false);
            window_->close();
        }
    });
    shortcut_ = new QShortcut(QKeySequence(Qt::Key_F3), &dialog_);
    connect(shortcut_, &QShortcut::activated, this, &RegisterWindowController::ShowWindow);
}

RegisterWindowController::~RegisterWindowController() = default;

void RegisterWindowController::PlaceBesideDialogAndPlot() {
    std::vector<const QWidget*> others;
    for (const QWidget* w : dialog_.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (w != window_ && w->isWindow() && w->isVisible()) others.push_back(w);
    }
    const QScreen* screen = dialog_.screen();
    if (screen == nullptr) {
        PlaceWindowBeside(*window_, dialog_, others);
        return;
    }
    // Decorated as the dialog is, until the window manager says otherwise.
    const QSize decoration = dialog_.frameGeometry().size() - dialog_.geometry().size();
    const QRect room = screen->availableGeometry();
    std::vector<QRect> taken{dialog_.frameGeometry()};
    for (const QWidget* w : others) taken.push_back(w->frameGeometry());
    const auto clear = [&](const QRect& frame) {
        return room.contains(frame) &&
               std::none_of(taken.begin(), taken.end(), [&](const QRect& t) {
                   return t
                       .adjusted(-kWindowPlacementGap + 1, -kWindowPlacementGap + 1,
                                 kWindowPlacementGap - 1, kWindowPlacementGap - 1)
                       .intersects(frame);
               });
    };
    // The whole table first; then as wide but only as tall as the band below the other
    // windows, or as tall but only as wide as the band beside them (the table scrolls in the
    // other direction), whichever first lies clear of them all.
    const QSize full = window_->defaultSize();
    const QSize least = window_->minimumSizeHint();
    int lowest = room.top();
    int rightmost = room.left();
    for (const QRect& t : taken) {
        lowest = std::max(lowest, t.bottom() + 1);
        rightmost = std::max(rightmost, t.right() + 1);
    }
    const QSize below(full.width(),
                      room.bottom() + 1 - lowest - kWindowPlacementGap - decoration.height());
    const QSize beside(room.right() + 1 - rightmost - kWindowPlacementGap - decoration.width(),
                       full.height());
    for (const QSize& wanted : {full, below.boundedTo(full), beside.boundedTo(full)}) {
        const QSize size = wanted.expandedTo(least).boundedTo(room.size() - decoration);
        const QSize frame = size + decoration;
        const QPoint at = PlaceBeside(taken.front(), {taken.begin() + 1, taken.end()}, frame, room);
        if (clear(QRect(at, frame))) {
            window_->resize(size);
            window_->move(at);
            return;
        }
    }
    // No clear place: within the room, beside the dialog as placement allows.
    window_->resize(full.boundedTo(room.size() - decoration));
    PlaceWindowBeside(*window_, dialog_, others);
}

void RegisterWindowController::ShowWindow() {
    if (!window_) {
        window_ = new RegisterWindow(session_, &dialog_);
        window_->setWindowTitle(dialog_.windowTitle() + QStringLiteral(" \u2013 Registers"));
        if (!window_->RestoreLayout()) PlaceBesideDialogAndPlot();
    }
    window_->show();
    window_->raise();
    window_->activateWindow();
}

}  // namespace vmx
