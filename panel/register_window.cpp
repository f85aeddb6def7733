#include "panel/register_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDialog>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeySequence>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QSpinBox>
#include <QTableWidget>
#include <QTimerEvent>
#include <QVBoxLayout>
#include <algorithm>

#include "chip/conditions.h"
#include "chip/result_names.h"
#include "plot/placement.h"

namespace vmx {
namespace {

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
    table_->setWordWrap(false);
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
    Render();
    table_->resizeColumnsToContents();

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

    resize(table_->horizontalHeader()->length() + 60,
           table_->verticalHeader()->length() + table_->horizontalHeader()->height() + 110);
    session_.AddObserver(this);
}

RegisterWindow::~RegisterWindow() {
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
    liveBox_->setChecked(live);
}

bool RegisterWindow::live() const {
    return liveBox_->isChecked();
}

void RegisterWindow::SetLivePeriodMs(int ms) {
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
    if (refreshQueued_.exchange(true)) return;
    // The session's lock is held here: the read waits for the window's thread.
    QMetaObject::invokeMethod(
        this,
        [this] {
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
    if (refreshes_ == 0 && session_.ready()) Refresh();
}

void RegisterWindow::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    RestartLiveTimer();  // a closed window reads nothing
}

void RegisterWindow::RestartLiveTimer() {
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
    rendering_ = false;
}

void RegisterWindow::Render() {
    // Cell by cell: only the cells whose text changed are repainted.
    for (int row = 0; row < int(rows_.size()); ++row) RenderRow(row);
}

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

void RegisterWindowController::ShowWindow() {
    if (!window_) {
        window_ = new RegisterWindow(session_, &dialog_);
        window_->setWindowTitle(dialog_.windowTitle() + QStringLiteral(" \u2013 Registers"));
        // Within the room beside the dialog, or below it where the side has too little: the
        // table scrolls instead, and the window need not cover the dialog on a small screen.
        if (const QScreen* screen = dialog_.screen()) {
            const QRect room = screen->availableGeometry();
            const QSize frame = dialog_.frameGeometry().size();
            const QSize least = window_->minimumSizeHint();
            const int besideWidth = room.width() - frame.width() - 2 * kWindowPlacementGap;
            const int belowHeight = room.height() - frame.height() - 2 * kWindowPlacementGap;
            QSize size = window_->size();
            if (besideWidth >= least.width()) {
                size = size.boundedTo(QSize(besideWidth, room.height()));
            } else {
                size = size.boundedTo(QSize(room.width(), std::max(belowHeight, least.height())));
            }
            window_->resize(size);
        }
        // Beside the dialog, clear of its other windows that are open (the plot).
        std::vector<const QWidget*> others;
        for (const QWidget* w : dialog_.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            if (w != window_ && w->isWindow()) others.push_back(w);
        }
        PlaceWindowBeside(*window_, dialog_, others);
    }
    window_->show();
    window_->raise();
    window_->activateWindow();
}

}  // namespace vmx
