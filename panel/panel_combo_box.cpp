#include "panel/panel_combo_box.h"

#include <QLineEdit>

namespace vmx {

PanelComboBox::PanelComboBox(QWidget* parent) : QComboBox(parent) {
    auto* edit = new QLineEdit(this);
    // When the operator leaves the text, the combo box matches it against the items and may
    // select the one it names and report it as activated. That is no pick from the list, so
    // the match is bracketed: this handler runs before the combo box's own, the one
    // connected after setLineEdit runs after it.
    connect(edit, &QLineEdit::editingFinished, this, [this] { matchingTypedText_ = true; });
    setLineEdit(edit);
    connect(edit, &QLineEdit::editingFinished, this, [this] { matchingTypedText_ = false; });
    setInsertPolicy(QComboBox::NoInsert);
    setCompleter(nullptr);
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
