/*
 * Puts the panel on a simulated board and drives it with the events an operator or the monitor's
 * timer would cause. Build stacks board, session and dialog, each over the one before; Start also
 * shows the window and waits for the bring-up. Clicks, typing and ticks act before the helper
 * returns, while QueueClick leaves its events to a later pass of the event loop. TearDown takes
 * the stack down from the top, so one test body can start again.
 */
#include "tests/panel/panel_fixture.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QTest>
#include <QTimerEvent>

#include "usb/borrowed_library.h"

namespace vmx::paneltest {

void PanelTest::Build(const sim::FaultPlan& plan, std::chrono::nanoseconds accessCost) {
    board = std::make_unique<sim::SimulatedBoard>(clock, accessCost);
    board->InjectFault(plan);
    MakeSession(std::make_unique<usb::BorrowedLibrary>(*board));
    dialog = std::make_unique<PanelDialog>(PanelContext{*session, {}, &panelErrors});
}

void PanelTest::MakeSession(std::unique_ptr<usb::DeviceLibrary> library) {
    SessionOptions options;
    options.board = BoardKind::Simulated;
    options.decorate = [this](RegisterAccess& inner) {
        auto passThrough = std::make_unique<PassThroughAccess>(inner);
        // Ownership goes to the caller below, so this raw pointer is good only while the session
        // lives; TearDown nulls it.
        access = passThrough.get();
        return std::unique_ptr<RegisterAccess>(std::move(passThrough));
    };
    // A lambda holding the unique_ptr itself could not be copied; the shared holder keeps it
    // copyable. The library can be taken once: a second call would return null.
    auto given = std::make_shared<std::unique_ptr<usb::DeviceLibrary>>(std::move(library));
    session = std::make_unique<ChipSession>(
        options, clock, [given](BoardKind, usb::Clock&) { return std::move(*given); });
    link = &session->link();
    driver = &session->driver();
}

void PanelTest::Start(const sim::FaultPlan& plan, std::chrono::nanoseconds accessCost) {
    Build(plan, accessCost);
    dialog->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
    dialog->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
    ASSERT_TRUE(WaitForBringUp());
}

bool PanelTest::WaitForBringUp() {
    // The bridge comes up once the window's first frame is drawn.
    return QTest::qWaitFor([this] { return dialog->bringUpDone(); }, 5000);
}

void PanelTest::TearDown() {
    // The dialog goes first, since its end may still write a stop through the session; the board
    // goes last, since the session's library only borrows it.
    dialog.reset();
    session.reset();
    driver = nullptr;
    access = nullptr;
    link = nullptr;
    board.reset();
    panelErrors.str({});
}

void PanelTest::Click(int id) {
    auto* button = Item<QPushButton>(id);
    ASSERT_NE(button, nullptr);
    QTest::mouseClick(button, Qt::LeftButton);
}

void PanelTest::Type(int id, const QString& text) {
    QWidget* target = dialog->item(id);
    // Keys must reach the line edit inside a combo box. One that is not editable gives null here,
    // which the assertion below catches.
    if (auto* combo = qobject_cast<QComboBox*>(target)) target = combo->lineEdit();
    ASSERT_TRUE(qobject_cast<QLineEdit*>(target) != nullptr) << "item " << id;
    target->setFocus();
    QTest::keyClick(target, Qt::Key_A, Qt::ControlModifier);  // select all, typing replaces it
    QTest::keyClick(target, Qt::Key_Delete);
    QTest::keyClicks(target, text);
}

void PanelTest::Tick() {
    QTimerEvent tick(15);
    // sendEvent runs the handler before it returns, so a test can check the fields on its next
    // line.
    QCoreApplication::sendEvent(dialog.get(), &tick);
}

void QueueClick(QWidget* window, QWidget* control) {
    const QPointF at(control->mapTo(window, control->rect().center()));
    const QPointF global = window->mapToGlobal(at);
    // The event queue owns posted events and deletes them after delivery, so they must come from
    // new.
    QCoreApplication::postEvent(window->windowHandle(),
                                new QMouseEvent(QEvent::MouseButtonPress, at, global,
                                                Qt::LeftButton, Qt::LeftButton, Qt::NoModifier));
    QCoreApplication::postEvent(window->windowHandle(),
                                new QMouseEvent(QEvent::MouseButtonRelease, at, global,
                                                Qt::LeftButton, Qt::NoButton, Qt::NoModifier));
}

QString ScreenshotDirectory() {
    const QString configured = qEnvironmentVariable("VMX_SCREENSHOT_DIR");
    return configured.isEmpty() ? QStringLiteral(VMX_SCREENSHOT_DIR) : configured;
}

}  // namespace vmx::paneltest
