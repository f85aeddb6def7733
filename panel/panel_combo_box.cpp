#include "panel/panel_combo_box.h"

#include <QLineEdit>

namespace vmx {

PanelComboBox::PanelComboBox(QWidget* parent) : QComboBox(parent) {
    setEditable(true);
    setInsertPolicy(QComboBox::NoInsert);
    setCompleter(nullptr);
    // QComboBox keeps its current index while the text is edited; the selection is gone then.
    connect(lineEdit(), &QLineEdit::textEdited, this, [this] { edited_ = true; });
    connect(this, &QComboBox::activated, this, [this] { edited_ = false; });
}

int PanelComboBox::selectedIndex() const {
    return edited_ ? -1 : currentIndex();
}

void PanelComboBox::selectIndex(int index) {
    setCurrentIndex(index);
    edited_ = false;
}

}  // namespace vmx
