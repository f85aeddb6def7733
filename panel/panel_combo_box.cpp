#include "panel/panel_combo_box.h"

#include <QCompleter>
#include <QCoreApplication>
#include <QLineEdit>
#include <QPointer>

namespace vmx {
namespace {

// QComboBox::setLineEdit gives a line edit that has no completer a new one over the items,
// which costs about a third of the whole dialog's construction, only for the panel to take it
// away again at once. A line edit that has a completer keeps it, so this one (no model, never
// shown or used) stands in for the moment of the call; one serves every combo box.
QCompleter* PlaceholderCompleter() {
    static QPointer<QCompleter> placeholder;
    if (placeholder == nullptr) placeholder = new QCompleter(QCoreApplication::instance());
    return placeholder;
}

}  // namespace

PanelComboBox::PanelComboBox(QWidget* parent) : QComboBox(parent) {
    auto* edit = new QLineEdit(this);
    // When the operator leaves the text, the combo box matches it against the items and may
    // select the one it names and report it as activated. That is no pick from the list, so
    // the match is bracketed: this handler runs before the combo box's own, the one
    // connected after setLineEdit runs after it.
    connect(edit, &QLineEdit::editingFinished, this, [this] { matchingTypedText_ = true; });
    edit->setCompleter(PlaceholderCompleter());
    setLineEdit(edit);
    connect(edit, &QLineEdit::editingFinished, this, [this] { matchingTypedText_ = false; });
    setInsertPolicy(QComboBox::NoInsert);
    setCompleter(nullptr);  // nothing completes the typing
    // QComboBox keeps its current index while the text is edited; the selection is gone then.
    connect(edit, &QLineEdit::textEdited, this, [this] { edited_ = true; });
    connect(this, &QComboBox::activated, this, [this] {
        if (!matchingTypedText_) edited_ = false;
    });
}

int PanelComboBox::selectedIndex() const {
    return edited_ ? -1 : currentIndex();
}

void PanelComboBox::selectIndex(int index) {
    setCurrentIndex(index);
    edited_ = false;
}

}  // namespace vmx
