#pragma once
// An editable drop-down combo box that behaves like the panel's original control: items are
// neither sorted nor added from typed text, nothing completes the typing, and once the
// operator edits the text no item is selected until one is picked from the list again.

#include <QComboBox>

namespace vmx {

class PanelComboBox final : public QComboBox {
    Q_OBJECT

  public:
    explicit PanelComboBox(QWidget* parent = nullptr);

    // The selected item's index; -1 after the operator edited the text.
    int selectedIndex() const;
    // Selects an item as the program (not the operator) does.
    void selectIndex(int index);

  private:
    bool edited_ = false;
    bool matchingTypedText_ = false;  // the box is matching typed text against its items
};

}  // namespace vmx
